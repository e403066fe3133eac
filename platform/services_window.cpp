// The "window" and "webview" services: what a page may ask about the windows
// and web views of the shell. Queries only; the commands that change a window
// are not part of this shell's answers. Sizes and positions are in physical
// pixels (logical pixels times the scale factor).
#include <algorithm>
#include <cstddef>
#include <iterator>

#include "platform/app_state.h"
#include "platform/core_services.h"

namespace platform {
namespace {

using Json = nlohmann::json;

// GDK measures in logical pixels and has whole-number scale factors, so the product is exact: 800
// by 600 at scale 2 is reported as 1600 by 1200.
Json size_json(int width, int height, int scale)
{
    return {{"width", width * scale}, {"height", height * scale}};
}

Json position_json(int x, int y, int scale)
{
    return {{"x", x * scale}, {"y", y * scale}};
}

// Both rectangles are converted with this monitor's own scale factor, positions included. The work
// area is the part of the monitor left for windows beside panels and docks.
Json monitor_json(GdkMonitor* monitor)
{
    GdkRectangle geometry, workarea;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // May be null when the model is unknown; the name is then a JSON null, not an empty string.
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model ? Json(model) : Json()},
            {"size", size_json(geometry.width, geometry.height, scale)},
            {"position", position_json(geometry.x, geometry.y, scale)},
            {"workArea",
             {{"size", size_json(workarea.width, workarea.height, scale)},
              {"position", position_json(workarea.x, workarea.y, scale)}}},
            {"scaleFactor", scale}};
}

// The window a command is about: the one named by `label`, else the calling
// page's.
std::expected<GtkWidget*, std::string> target_window(App& app, const bridge::ViewLabels* caller, const Json& args,
                                                     std::string_view command)
{
    auto label = optional_string_arg(args, "label", command);
    if (!label)
        return std::unexpected(label.error());
    std::string name;
    // An explicit label wins over the calling page's window. An empty string counts as given and
    // is looked up as it stands. The caller is null for requests that came through
    // CoreService::invoke, which leaves nothing to fall back on.
    if (*label)
        name = **label;
    else if (caller)
        name = caller->window;
    else
        return std::unexpected("Command " + std::string(command) + " needs a window `label`");
    GtkWidget* window = window_by_label(state_of(app), name);
    if (!window)
        return std::unexpected("window not found: " + name);
    return window;
}

// A window that is not yet realized has no GdkWindow and reports no flags, so it counts as neither
// minimized, fullscreen nor kept above.
GdkWindowState state_flags(GtkWidget* window)
{
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

// A command looked up by name in a table: each entry names its handler, and a
// table with an entry that has none, or a name listed twice, does not build.
template <typename Handler>
struct Command {
    std::string_view name;
    // A plain function pointer: the lambdas in the tables capture nothing and convert to it, which
    // lets the tables be compile-time constants. What a handler needs has to come in through its
    // query.
    Handler handler;
};

// Evaluated by the compiler for the static_asserts under the tables. The array is taken by
// reference so that its length is deduced and cannot be given wrongly; j stays below i, so a name
// is compared with the earlier ones and not with itself.
template <typename Handler, std::size_t N>
consteval bool well_formed(const Command<Handler> (&table)[N])
{
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i].name.empty() || table[i].handler == nullptr)
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (table[j].name == table[i].name)
                return false;
    }
    return true;
}

// Returns a pointer into the table itself, or null for an unknown name. The linear search needs no
// order among the entries, so a new command can go anywhere.
template <typename Handler, std::size_t N>
const Command<Handler>* find_command(const Command<Handler> (&table)[N], std::string_view name)
{
    auto it = std::find_if(std::begin(table), std::end(table), [&](const auto& entry) { return entry.name == name; });
    return it == std::end(table) ? nullptr : it;
}

// What a command about the displays, the pointer or the theme is given.
struct DisplayQuery {
    // The query refers to the caller's state, arguments and command name without owning them. It
    // is valid for the one handler call it is built for and must not be kept.
    App::State& state;
    GdkDisplay* display;  // null without one
    const Json& args;
    std::string_view command;
};
using DisplayHandler = std::expected<Json, std::string> (*)(const DisplayQuery&);

// The commands that concern no particular window and so work without a label or a calling page.
// Their handlers can run without a display and can fail, hence the std::expected result.
constexpr Command<DisplayHandler> display_commands[] = {
    {"get_all_windows",
     [](const DisplayQuery& q) -> std::expected<Json, std::string> {
         // Starts as an explicit array: a default-made Json is null, and with no windows the page
         // would get null in place of an empty list.
         Json labels = Json::array();
         for (const auto& [label, window] : q.state.windows)
             labels.push_back(label);
         return labels;
     }},
    {"available_monitors",
     [](const DisplayQuery& q) -> std::expected<Json, std::string> {
         Json monitors = Json::array();
         // The display is tested in the loop condition, so without one the page gets an empty
         // list, not an error.
         for (int i = 0; q.display && i < gdk_display_get_n_monitors(q.display); ++i)
             monitors.push_back(monitor_json(gdk_display_get_monitor(q.display, i)));
         return monitors;
     }},
    {"primary_monitor",
     [](const DisplayQuery& q) -> std::expected<Json, std::string> {
         GdkMonitor* monitor = q.display ? gdk_display_get_primary_monitor(q.display) : nullptr;
         // Not every windowing system names a primary monitor; Wayland has no such notion. The
         // first monitor then stands in, and null is the answer only when there is none at all.
         if (!monitor && q.display && gdk_display_get_n_monitors(q.display) > 0)
             monitor = gdk_display_get_monitor(q.display, 0);
         return monitor ? monitor_json(monitor) : Json();
     }},
    {"monitor_from_point",
     [](const DisplayQuery& q) -> std::expected<Json, std::string> {
         // The coordinates are checked before the display is looked at, so bad arguments are an
         // error even where there are no monitors.
         auto x = number_arg(q.args, "x", q.command);
         if (!x)
             return std::unexpected(x.error());
         auto y = number_arg(q.args, "y", q.command);
         if (!y)
             return std::unexpected(y.error());
         for (int i = 0; q.display && i < gdk_display_get_n_monitors(q.display); ++i) {
             GdkMonitor* monitor = gdk_display_get_monitor(q.display, i);
             GdkRectangle g;
             gdk_monitor_get_geometry(monitor, &g);
             const int scale = gdk_monitor_get_scale_factor(monitor);
             // The point is compared in the same scaled coordinates that monitor_json reports. The
             // left and top edges belong to a monitor, the right and bottom ones do not, so
             // neighbours do not share a column: at x 1920, width 1280 and scale 2, a monitor
             // covers 3840 up to but excluding 6400. The first match wins; a point outside the
             // monitors gives null.
             if (*x >= g.x * scale && *x < (g.x + g.width) * scale && *y >= g.y * scale &&
                 *y < (g.y + g.height) * scale)
                 return monitor_json(monitor);
         }
         return Json();
     }},
    {"cursor_position",
     [](const DisplayQuery& q) -> std::expected<Json, std::string> {
         // The display, its seat and the seat's pointer may each be missing, and a missing one
         // carries through as null to the single check below.
         GdkSeat* seat = q.display ? gdk_display_get_default_seat(q.display) : nullptr;
         GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
         if (!pointer)
             return std::unexpected(std::string("no pointer device"));
         int x = 0, y = 0;
         gdk_device_get_position(pointer, nullptr, &x, &y);
         return position_json(x, y, 1);
     }},
    {"theme",
     [](const DisplayQuery&) -> std::expected<Json, std::string> {
         // Has to be a gboolean: g_object_get writes a whole int through this pointer, which would
         // overrun a C++ bool. The answer follows GTK's dark preference and not the name of the
         // theme.
         gboolean dark = FALSE;
         g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
         return dark ? "dark" : "light";
     }},
};
static_assert(well_formed(display_commands));

// What a command about one window is given: the window named by `label`, else
// the calling page's.
struct WindowQuery {
    // The same object as `window`, under the type that the GtkWidget functions expect.
    GtkWidget* widget;
    GtkWindow* window;
    GdkWindow* gdk;  // null before the window is realized
    GdkDisplay* display;
    // The widget's own scale factor, used to convert sizes and positions to physical pixels.
    int scale;
    // Read once when the query is built; empty while `gdk` is null.
    GdkWindowState flags;
};
using WindowHandler = Json (*)(const WindowQuery&);

// The frame extents include the window manager's decorations, unlike the inner size and position.
// One function serves both outer commands, and `size` picks the half to report. Before the window
// is realized the frame stays zeroed, so the answer is zeros and not an error.
Json outer_frame(const WindowQuery& q, bool size)
{
    GdkRectangle frame{};
    if (q.gdk)
        gdk_window_get_frame_extents(q.gdk, &frame);
    return size ? size_json(frame.width, frame.height, q.scale) : position_json(frame.x, frame.y, q.scale);
}

// These handlers return a plain Json because they have no way to fail: the lookup of the window,
// the step that can go wrong, is over before one is called. What a window cannot tell yet is
// answered with zero, false or null.
constexpr Command<WindowHandler> window_commands[] = {
    {"title",
     [](const WindowQuery& q) -> Json {
         // GTK returns null for a window without a title, and a std::string must not be built from
         // null.
         return std::string(gtk_window_get_title(q.window) ? gtk_window_get_title(q.window) : "");
     }},
    {"inner_size",
     [](const WindowQuery& q) -> Json {
         return size_json(gtk_widget_get_allocated_width(q.widget), gtk_widget_get_allocated_height(q.widget), q.scale);
     }},
    {"outer_size", [](const WindowQuery& q) -> Json { return outer_frame(q, true); }},
    {"inner_position",
     [](const WindowQuery& q) -> Json {
         int x = 0, y = 0;
         // The origin is that of the content, without decorations, in the coordinates of the whole
         // screen. Without a GdkWindow it stays at 0, 0.
         if (q.gdk)
             gdk_window_get_origin(q.gdk, &x, &y);
         return position_json(x, y, q.scale);
     }},
    {"outer_position", [](const WindowQuery& q) -> Json { return outer_frame(q, false); }},
    {"scale_factor", [](const WindowQuery& q) -> Json { return q.scale; }},
    {"is_focused", [](const WindowQuery& q) -> Json { return static_cast<bool>(gtk_window_is_active(q.window)); }},
    {"is_maximized", [](const WindowQuery& q) -> Json { return static_cast<bool>(gtk_window_is_maximized(q.window)); }},
    {"is_minimized", [](const WindowQuery& q) -> Json { return (q.flags & GDK_WINDOW_STATE_ICONIFIED) != 0; }},
    {"is_fullscreen", [](const WindowQuery& q) -> Json { return (q.flags & GDK_WINDOW_STATE_FULLSCREEN) != 0; }},
    {"is_decorated",
     [](const WindowQuery& q) -> Json { return static_cast<bool>(gtk_window_get_decorated(q.window)); }},
    {"is_resizable",
     [](const WindowQuery& q) -> Json { return static_cast<bool>(gtk_window_get_resizable(q.window)); }},
    {"is_visible", [](const WindowQuery& q) -> Json { return static_cast<bool>(gtk_widget_is_visible(q.widget)); }},
    {"is_closable", [](const WindowQuery& q) -> Json { return static_cast<bool>(gtk_window_get_deletable(q.window)); }},
    // A window that can be resized can be maximized; every window can be minimized.
    {"is_maximizable",
     [](const WindowQuery& q) -> Json { return static_cast<bool>(gtk_window_get_resizable(q.window)); }},
    {"is_minimizable", [](const WindowQuery&) -> Json { return true; }},
    {"is_enabled", [](const WindowQuery& q) -> Json { return static_cast<bool>(gtk_widget_get_sensitive(q.widget)); }},
    {"is_always_on_top", [](const WindowQuery& q) -> Json { return (q.flags & GDK_WINDOW_STATE_ABOVE) != 0; }},
    {"current_monitor",
     [](const WindowQuery& q) -> Json {
         GdkMonitor* monitor = q.display && q.gdk ? gdk_display_get_monitor_at_window(q.display, q.gdk) : nullptr;
         return monitor ? monitor_json(monitor) : Json();
     }},
};
static_assert(well_formed(window_commands));

class WindowService final : public CoreService {
public:
    std::string_view name() const override { return "window"; }

protected:
    std::expected<Json, std::string> answer(App& app, const bridge::ViewLabels* caller, std::string_view command,
                                            const Json& args) override
    {
        GdkDisplay* display = gdk_display_get_default();
        // Tried first because these commands need no target window. The static_asserts check the
        // two tables separately: a name listed in both would build, and this table would win.
        if (const auto* entry = find_command(display_commands, command))
            return entry->handler({state_of(app), display, args, command});
        const auto* entry = find_command(window_commands, command);
        // The command is settled before the window, so an unknown one is answered as not found
        // even when no label was given.
        if (!entry)
            return command_not_found(command);

        auto target = target_window(app, caller, args, command);
        if (!target)
            return std::unexpected(target.error());
        GtkWidget* widget = *target;
        // The query is filled by position, so this list has to follow the field order of
        // WindowQuery. The GTK calls here rely on invoke() having brought the request to the main
        // thread.
        return entry->handler({widget, GTK_WINDOW(widget), gtk_widget_get_window(widget), display,
                               gtk_widget_get_scale_factor(widget), state_flags(widget)});
    }
};

class WebviewService final : public CoreService {
public:
    std::string_view name() const override { return "webview"; }

protected:
    std::expected<Json, std::string> answer(App& app, const bridge::ViewLabels* caller, std::string_view command,
                                            const Json& args) override
    {
        auto& state = state_of(app);
        if (command == "get_all_webviews") {
            // One web view per window, labelled like its window.
            Json views = Json::array();
            // A braced list of pairs becomes an object here, so a window "main" yields {"label":
            // "main", "windowLabel": "main"}.
            for (const auto& [label, window] : state.windows)
                views.push_back({{"label", label}, {"windowLabel", label}});
            return views;
        }
        if (command != "webview_position" && command != "webview_size")
            return command_not_found(command);

        auto target = target_window(app, caller, args, command);
        if (!target)
            return std::unexpected(target.error());
        // The cast lets null through, so the check below also covers a window without a web view.
        GtkWidget* view = GTK_WIDGET(web_view_of(*target));
        if (!view)
            return std::unexpected(std::string("the window has no web view"));
        const int scale = gtk_widget_get_scale_factor(view);
        GtkAllocation allocation;
        // An allocation is relative to the GdkWindow the view is placed in, so "webview_position"
        // is a place inside the window, while the window service's positions are on the screen.
        gtk_widget_get_allocation(view, &allocation);
        if (command == "webview_size")
            return size_json(allocation.width, allocation.height, scale);
        return position_json(allocation.x, allocation.y, scale);
    }
};

}  // namespace

// The service classes are local to this file; the rest of the shell gets them through these two
// functions and sees only CoreService.
std::unique_ptr<CoreService> make_window_service()
{
    return std::make_unique<WindowService>();
}

std::unique_ptr<CoreService> make_webview_service()
{
    return std::make_unique<WebviewService>();
}

}  // namespace platform
