// The "window" and "webview" services: what a page may ask about the windows
// and web views of the shell. Queries only; the commands that change a window
// are not part of this shell's answers. Sizes and positions are in physical
// pixels (logical pixels times the scale factor).
#include <algorithm>

#include "platform/app_state.h"
#include "platform/core_services.h"

namespace platform {
namespace {

using Json = nlohmann::json;

Json size_json(int width, int height, int scale)
{
    return {{"width", width * scale}, {"height", height * scale}};
}

Json position_json(int x, int y, int scale)
{
    return {{"x", x * scale}, {"y", y * scale}};
}

Json monitor_json(GdkMonitor* monitor)
{
    GdkRectangle geometry, workarea;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    const int scale = gdk_monitor_get_scale_factor(monitor);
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

GdkWindowState state_flags(GtkWidget* window)
{
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
}

class WindowService final : public CoreService {
public:
    std::string_view name() const override { return "window"; }

protected:
    std::expected<Json, std::string> answer(App& app, const bridge::ViewLabels* caller, std::string_view command,
                                            const Json& args) override
    {
        auto& state = state_of(app);
        GdkDisplay* display = gdk_display_get_default();
        if (command == "get_all_windows") {
            Json labels = Json::array();
            for (const auto& [label, window] : state.windows)
                labels.push_back(label);
            return labels;
        }
        if (command == "available_monitors") {
            Json monitors = Json::array();
            for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i)
                monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
            return monitors;
        }
        if (command == "primary_monitor") {
            GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
            if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
                monitor = gdk_display_get_monitor(display, 0);
            return monitor ? monitor_json(monitor) : Json();
        }
        if (command == "monitor_from_point") {
            auto x = number_arg(args, "x", command);
            if (!x)
                return std::unexpected(x.error());
            auto y = number_arg(args, "y", command);
            if (!y)
                return std::unexpected(y.error());
            for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
                GdkMonitor* monitor = gdk_display_get_monitor(display, i);
                GdkRectangle g;
                gdk_monitor_get_geometry(monitor, &g);
                const int scale = gdk_monitor_get_scale_factor(monitor);
                if (*x >= g.x * scale && *x < (g.x + g.width) * scale && *y >= g.y * scale &&
                    *y < (g.y + g.height) * scale)
                    return monitor_json(monitor);
            }
            return Json();
        }
        if (command == "cursor_position") {
            GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer)
                return std::unexpected(std::string("no pointer device"));
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            return position_json(x, y, 1);
        }
        if (command == "theme") {
            gboolean dark = FALSE;
            g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
            return dark ? "dark" : "light";
        }

        static constexpr std::string_view per_window[] = {
            "title",          "inner_size",   "outer_size",       "inner_position",  "outer_position",
            "scale_factor",   "is_focused",   "is_maximized",     "is_minimized",    "is_fullscreen",
            "is_decorated",   "is_resizable", "is_visible",       "is_closable",     "is_maximizable",
            "is_minimizable", "is_enabled",   "is_always_on_top", "current_monitor",
        };
        if (std::find(std::begin(per_window), std::end(per_window), command) == std::end(per_window))
            return command_not_found(command);

        auto target = target_window(app, caller, args, command);
        if (!target)
            return std::unexpected(target.error());
        GtkWidget* widget = *target;
        GtkWindow* window = GTK_WINDOW(widget);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        const int scale = gtk_widget_get_scale_factor(widget);
        const GdkWindowState flags = state_flags(widget);

        if (command == "title")
            return std::string(gtk_window_get_title(window) ? gtk_window_get_title(window) : "");
        if (command == "scale_factor")
            return scale;
        if (command == "inner_size") {
            return size_json(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget), scale);
        }
        if (command == "outer_size" || command == "outer_position") {
            GdkRectangle frame{};
            if (gdk)
                gdk_window_get_frame_extents(gdk, &frame);
            return command == "outer_size" ? size_json(frame.width, frame.height, scale)
                                           : position_json(frame.x, frame.y, scale);
        }
        if (command == "inner_position") {
            int x = 0, y = 0;
            if (gdk)
                gdk_window_get_origin(gdk, &x, &y);
            return position_json(x, y, scale);
        }
        if (command == "current_monitor") {
            GdkMonitor* monitor = display && gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
            return monitor ? monitor_json(monitor) : Json();
        }
        if (command == "is_focused")
            return static_cast<bool>(gtk_window_is_active(window));
        if (command == "is_maximized")
            return static_cast<bool>(gtk_window_is_maximized(window));
        if (command == "is_minimized")
            return (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
        if (command == "is_fullscreen")
            return (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        if (command == "is_always_on_top")
            return (flags & GDK_WINDOW_STATE_ABOVE) != 0;
        if (command == "is_decorated")
            return static_cast<bool>(gtk_window_get_decorated(window));
        if (command == "is_resizable" || command == "is_maximizable")
            return static_cast<bool>(gtk_window_get_resizable(window));
        if (command == "is_visible")
            return static_cast<bool>(gtk_widget_is_visible(widget));
        if (command == "is_closable")
            return static_cast<bool>(gtk_window_get_deletable(window));
        if (command == "is_minimizable")
            return true;
        return static_cast<bool>(gtk_widget_get_sensitive(widget));  // is_enabled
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
            for (const auto& [label, window] : state.windows)
                views.push_back({{"label", label}, {"windowLabel", label}});
            return views;
        }
        if (command != "webview_position" && command != "webview_size")
            return command_not_found(command);

        auto target = target_window(app, caller, args, command);
        if (!target)
            return std::unexpected(target.error());
        GtkWidget* view = GTK_WIDGET(web_view_of(*target));
        if (!view)
            return std::unexpected(std::string("the window has no web view"));
        const int scale = gtk_widget_get_scale_factor(view);
        GtkAllocation allocation;
        gtk_widget_get_allocation(view, &allocation);
        if (command == "webview_size")
            return size_json(allocation.width, allocation.height, scale);
        return position_json(allocation.x, allocation.y, scale);
    }
};

}  // namespace

std::unique_ptr<CoreService> make_window_service()
{
    return std::make_unique<WindowService>();
}

std::unique_ptr<CoreService> make_webview_service()
{
    return std::make_unique<WebviewService>();
}

}  // namespace platform
