// A small application on the window shell, one scenario per run, for the
// platform tests to drive from outside. It reports what it sees as lines on
// standard output ("event ready", "html ..."), which the tests compare.
//
//   probe lifecycle         hook, state, local content, window size, exit request
//   probe failing-hook      a set-up hook that fails
//   probe build-error       a service whose on_build fails
//   probe close-window      the last window closed by a WM_DELETE_WINDOW message
//   probe dialog            asks the dialog service; the test answers it
//   probe restart [args]    the process service's restart from a worker thread
//   probe restart-late      restart asked for after the loop has ended
//   probe restart-at-end    restart asked for from a thread once the main thread, after
//                           the loop, is about to end the process with the loop's status
//   probe paths             prints resource_dir and app_data_dir
//   probe wm-delete XID     sends WM_DELETE_WINDOW to a window, as a window manager does
//   probe title URL         opens URL and prints the page's title once it starts with "done:"
//   probe auth URL          opens URL, reports every login request that the window shell
//                           lets through to WebKit ("login asked HOST:PORT", then
//                           cancelled here), and prints the title once it starts with "done:"
//   probe policy URL        opens URL and runs the steps of PROBE_STEPS on it, one by one;
//                           links for the browser are recorded, never opened (unless
//                           PROBE_DEFAULT_BROWSER is set: then they go to the default one)
#include <gdk/gdkx.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/app.h"
#include "platform/app_state.h"
#include "platform/dialog_service.h"
#include "platform/process_service.h"
#include "tests/support/child.h"
#include "tests/support/x11.h"

namespace {

using namespace std::chrono_literals;

std::optional<test_support::Child> stand_in_server;  // restart-late only

void say(const std::string& line)
{
    // One write per line: the relaunched script shares this stream.
    std::string text = line + "\n";
    (void)!write(STDOUT_FILENO, text.data(), text.size());
}

std::string mode;
std::string action;
std::thread::id main_id;
int hook_runs = 0;

class FixtureService final : public platform::Service {
public:
    static constexpr std::string_view service_name = "fixture";
    explicit FixtureService(bool fail) : fail_(fail) {}
    std::string_view name() const override { return service_name; }
    std::expected<void, std::string> on_build(const config::AppContext& context) override
    {
        if (fail_)
            return std::unexpected(std::string("settings rejected"));
        say("on_build " + context.identifier());
        return {};
    }
    std::expected<nlohmann::json, std::string> invoke(platform::App&, std::string_view,
                                                      const nlohmann::json& args) override
    {
        return args;
    }

private:
    bool fail_;
};

int send_wm_delete(unsigned long xid)
{
    try {
        test_support::close_window(xid);
        return 0;
    } catch (const std::runtime_error&) {
        return 2;
    }
}

unsigned long xid_of(GtkWidget* window)
{
    return GDK_WINDOW_XID(gtk_widget_get_window(window));
}

// Reports the page once it has loaded: the bytes the scheme served, the title,
// the document as the page sees it and the size of the content area.
void report_page(WebKitWebView* view, platform::App app)
{
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
            if (event != WEBKIT_LOAD_FINISHED)
                return;
            const std::string uri = webkit_web_view_get_uri(view);
            if (uri == "about:blank")
                return;
            auto* app = static_cast<platform::App*>(data);
            say("loaded " + uri);
            webkit_web_resource_get_data(
                webkit_web_view_get_main_resource(view), nullptr,
                [](GObject* source, GAsyncResult* result, gpointer) {
                    gsize length = 0;
                    guchar* bytes =
                        webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, nullptr);
                    say("served " + std::to_string(length) + " " + std::string(reinterpret_cast<char*>(bytes), length));
                    g_free(bytes);
                },
                nullptr);
            webkit_web_view_evaluate_javascript(
                view, "document.title + '\\n' + document.documentElement.outerHTML", -1, nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    auto* app = static_cast<platform::App*>(data);
                    auto* view = WEBKIT_WEB_VIEW(source);
                    JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr);
                    // The page's own view of itself: WebKit's title property lags behind.
                    char* text = value ? jsc_value_to_string(value) : g_strdup("\n(none)");
                    const std::string seen = text;
                    g_free(text);
                    if (value)
                        g_object_unref(value);
                    const auto cut = seen.find('\n');
                    say("title " + seen.substr(0, cut));
                    say("html " + (cut == std::string::npos ? std::string() : seen.substr(cut + 1)));
                    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
                    int x = 0, y = 0, width = 0, height = 0;
                    gdk_window_get_geometry(gtk_widget_get_window(toplevel), &x, &y, &width, &height);
                    XClassHint hint{};
                    Display* xdisplay = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(toplevel));
                    if (XGetClassHint(xdisplay, xid_of(toplevel), &hint)) {
                        say(std::string("wm_class ") + hint.res_name + " " + hint.res_class);
                        XFree(hint.res_name);
                        XFree(hint.res_class);
                    }
                    GList* icons = gtk_window_get_default_icon_list();
                    GdkPixbuf* icon = icons ? GDK_PIXBUF(icons->data) : nullptr;
                    say("default icon " +
                        (icon ? std::to_string(gdk_pixbuf_get_width(icon)) + "x" +
                                    std::to_string(gdk_pixbuf_get_height(icon))
                              : std::string("none")) +
                        " own icon " + (gtk_window_get_icon(GTK_WINDOW(toplevel)) ? "set" : "none"));
                    g_list_free(icons);
                    say("content " + std::to_string(gtk_widget_get_allocated_width(GTK_WIDGET(view))) + "x" +
                        std::to_string(gtk_widget_get_allocated_height(GTK_WIDGET(view))) + " window " +
                        std::to_string(width) + "x" + std::to_string(height) + " xid " +
                        std::to_string(xid_of(toplevel)));
                    // Asked for from another thread, as the update task does.
                    platform::App handle = *app;
                    platform::tasks::spawn([handle]() mutable {
                        say(std::string("request_exit ") + (handle.request_exit(7) ? "delivered" : "refused"));
                    });
                },
                app);
        }),
        new platform::App(app), [](gpointer data, GClosure*) { delete static_cast<platform::App*>(data); },
        GConnectFlags{});
}

std::string escaped(std::string text)
{
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2)
        text.replace(at, 1, "\\n");
    return text;
}

struct DialogView {
    unsigned long xid = 0;
    std::string description;
    int later_x = 0, later_y = 0;
};

// Looks for the dialog on the main thread; nothing until it is on screen.
std::optional<DialogView> find_dialog()
{
    std::promise<std::optional<DialogView>> found;
    auto answer = found.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto& found = *static_cast<std::promise<std::optional<DialogView>>*>(data);
            std::optional<DialogView> view;
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* it = toplevels; it; it = it->next) {
                if (!GTK_IS_MESSAGE_DIALOG(it->data) || !gtk_widget_get_mapped(GTK_WIDGET(it->data)))
                    continue;
                auto* dialog = GTK_WINDOW(it->data);
                GtkMessageType type = GTK_MESSAGE_OTHER;
                char* text = nullptr;
                g_object_get(dialog, "message-type", &type, "text", &text, nullptr);
                DialogView result;
                result.xid = xid_of(GTK_WIDGET(dialog));
                result.description = std::string("title=") + gtk_window_get_title(dialog) +
                                     " type=" + (type == GTK_MESSAGE_INFO ? "info" : "other") +
                                     " parent=" + (gtk_window_get_transient_for(dialog) ? "some" : "none") +
                                     " text=" + escaped(text ? text : "");
                g_free(text);
                // The buttons sit together in the dialog's action area.
                GtkWidget* area =
                    gtk_widget_get_parent(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
                GList* buttons = gtk_container_get_children(GTK_CONTAINER(area));
                result.description += " buttons=";
                for (GList* b = buttons; b; b = b->next) {
                    const char* label = gtk_button_get_label(GTK_BUTTON(b->data));
                    result.description += std::string(label ? label : "?") + (b->next ? "," : "");
                    if (label && std::string(label) == "Later") {
                        GtkAllocation allocation;
                        gtk_widget_get_allocation(GTK_WIDGET(b->data), &allocation);
                        int root_x = 0, root_y = 0;
                        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(b->data)), &root_x, &root_y);
                        result.later_x = root_x + allocation.x + allocation.width / 2;
                        result.later_y = root_y + allocation.y + allocation.height / 2;
                    }
                }
                g_list_free(buttons);
                view = result;
            }
            g_list_free(toplevels);
            found.set_value(view);
            return G_SOURCE_REMOVE;
        },
        &found);
    return answer.get();
}

// Answers the open dialog the way a person (or a window manager) would.
void answer_dialog(const std::string& how)
{
    std::optional<DialogView> dialog;
    for (int i = 0; i < 100 && !dialog; ++i) {
        std::this_thread::sleep_for(100ms);
        dialog = find_dialog();
    }
    if (!dialog)
        return say("no dialog appeared");
    say("dialog " + dialog->description);
    std::this_thread::sleep_for(200ms);  // let it settle, as eyes would
    int status = 0;
    if (how == "return")
        status = test_support::focus_and_press(dialog->xid, "Return");
    else if (how == "escape")
        status = test_support::focus_and_press(dialog->xid, "Escape");
    else if (how == "click-later")
        status = test_support::click_at(dialog->later_x, dialog->later_y);
    else if (how == "wm-delete")
        send_wm_delete(dialog->xid);
    if (status != 0)
        say("could not answer the dialog: " + how);
}

// A stand-in desktop portal on the test's private session bus, on a
// connection of its own: it answers the colour-scheme read with `initial`
// (through ReadOne, or only through the older Read), and some time after the
// first read announces an unrelated setting and then a change to "prefer light".
struct FakePortal {
    guint32 initial = 0;
    bool with_read_one = true;
    GDBusConnection* connection = nullptr;
    bool announced = false;
};

void announce_later(FakePortal& portal)
{
    if (std::exchange(portal.announced, true))
        return;
    g_timeout_add(
        700,
        [](gpointer data) -> gboolean {
            auto& portal = *static_cast<FakePortal*>(data);
            auto emit = [&](const char* ns, const char* key, GVariant* value) {
                g_dbus_connection_emit_signal(portal.connection, nullptr, "/org/freedesktop/portal/desktop",
                                              "org.freedesktop.portal.Settings", "SettingChanged",
                                              g_variant_new("(ssv)", ns, key, value), nullptr);
            };
            emit("org.freedesktop.appearance", "accent-color", g_variant_new("(ddd)", 1.0, 0.0, 0.0));
            emit("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2));
            say("portal announced prefer-light");
            return G_SOURCE_REMOVE;
        },
        &portal);
}

bool start_fake_portal(FakePortal& portal)
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address)
        return false;
    portal.connection =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    if (!portal.connection)
        return false;
    const std::string xml =
        std::string("<node><interface name='org.freedesktop.portal.Settings'>") +
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>" +
        (portal.with_read_one ? "<method name='ReadOne'><arg type='s' direction='in'/>"
                                "<arg type='s' direction='in'/><arg type='v' direction='out'/></method>"
                              : "") +
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
            auto& portal = *static_cast<FakePortal*>(data);
            say(std::string("portal answered ") + method);
            GVariant* value = g_variant_new_uint32(portal.initial);
            // Read wraps the value in one more variant than ReadOne does.
            if (std::string(method) == "Read")
                value = g_variant_new_variant(value);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            announce_later(portal);
        },
        nullptr,
        nullptr,
        {}};
    const guint id = g_dbus_connection_register_object(portal.connection, "/org/freedesktop/portal/desktop",
                                                       info->interfaces[0], &vtable, &portal, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    if (id == 0)
        return false;
    GVariant* reply = g_dbus_connection_call_sync(portal.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

// Reports every value the dark-theme preference takes, then ends the run.
void watch_dark_theme(platform::App app)
{
    struct Watch {
        platform::App app;
        int last = -1;
        int changes = 0;
        int ticks = 0;
    };
    auto check = [](gpointer data) -> gboolean {
        auto& watch = *static_cast<Watch*>(data);
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        if (dark != watch.last) {
            say("dark=" + std::to_string(dark));
            watch.last = dark;
            ++watch.changes;
        }
        // Default, dark, light: done. Without a portal, three seconds of nothing.
        if (watch.changes == 3 || ++watch.ticks == 150) {
            watch.app.request_exit(0);
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    };
    auto* watch = new Watch{app};
    check(watch);
    g_timeout_add(20, check, watch);
}

// The X window of the mapped top-level window titled `title` (0 when there is
// none) and, for a file chooser, the file it would answer with now.
struct TitledWindow {
    unsigned long xid = 0;
    std::string chosen;
};

TitledWindow find_window_titled(const std::string& title)
{
    std::promise<TitledWindow> found;
    auto answer = found.get_future();
    struct Query {
        std::string title;
        std::promise<TitledWindow>* found;
    } query{title, &found};
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto& query = *static_cast<Query*>(data);
            TitledWindow result;
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* it = toplevels; it; it = it->next) {
                auto* window = GTK_WINDOW(it->data);
                const char* title = gtk_window_get_title(window);
                if (!title || query.title != title || !gtk_widget_get_mapped(GTK_WIDGET(window)))
                    continue;
                result.xid = xid_of(GTK_WIDGET(window));
                if (GTK_IS_FILE_CHOOSER(window)) {
                    auto* chooser = GTK_FILE_CHOOSER(window);
                    char* file = gtk_file_chooser_get_filename(chooser);
                    if (file)
                        result.chosen = file;
                    g_free(file);
                    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
                        char* folder = gtk_file_chooser_get_current_folder(chooser);
                        char* name = gtk_file_chooser_get_current_name(chooser);
                        if (folder && name)
                            result.chosen = std::string(folder) + "/" + name;
                        g_free(folder);
                        g_free(name);
                    }
                }
            }
            g_list_free(toplevels);
            query.found->set_value(result);
            return G_SOURCE_REMOVE;
        },
        &query);
    return answer.get();
}

// A file dialog through the service's commands, answered from the keyboard.
void file_dialog(platform::App app, const std::string& how)
{
    const std::string dir = std::getenv("PROBE_DIR") ? std::getenv("PROBE_DIR") : "/tmp";
    const bool save = how.starts_with("save");
    const std::string expected = dir + (save ? "/report.txt" : "/existing.txt");
    platform::tasks::spawn([how, save, expected] {
        // The chooser fills in its folder and selection asynchronously: keys
        // pressed before that would answer something else.
        TitledWindow window;
        for (int i = 0; i < 150 && (!window.xid || window.chosen != expected); ++i) {
            std::this_thread::sleep_for(100ms);
            window = find_window_titled(save ? "Probe save" : "Probe open");
        }
        if (!window.xid)
            return say("no file dialog appeared");
        if (window.chosen != expected)
            say("file dialog shows " + window.chosen);
        const std::string key = how.ends_with("escape") ? "Escape" : "Return";
        if (test_support::focus_and_press(window.xid, key) != 0)
            say("could not press " + key);
    });
    auto* dialogs = app.service<platform::DialogService>();
    nlohmann::json args = save ? nlohmann::json{{"title", "Probe save"}, {"defaultPath", dir + "/report.txt"}}
                               : nlohmann::json{{"title", "Probe open"},
                                                {"defaultPath", dir + "/existing.txt"},
                                                {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}};
    auto answer = dialogs->invoke(app, save ? "save" : "open", args);
    say("file answer " + (answer ? answer->dump() : "error " + answer.error()));
    app.request_exit(0);
}

// Loads one URL in a window and reports how the load ended.
void report_load(WebKitWebView* view, platform::App app)
{
    auto* handle = new platform::App(app);
    g_signal_connect(view, "load-failed-with-tls-errors",
                     G_CALLBACK(+[](WebKitWebView*, char*, GTlsCertificate*, GTlsCertificateFlags, gpointer) {
                         say("load tls-error");
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data) {
                         say(std::string("load failed ") + uri + ": " + error->message);
                         static_cast<platform::App*>(data)->request_exit(0);
                         return FALSE;
                     }),
                     handle);
    g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
            if (event != WEBKIT_LOAD_FINISHED)
                return;
            say(std::string("load finished ") + webkit_web_view_get_uri(view));
            WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
            if (!resource) {
                static_cast<platform::App*>(data)->request_exit(0);
                return;
            }
            webkit_web_resource_get_data(
                resource, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    gsize length = 0;
                    g_free(webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, nullptr));
                    say("load served " + std::to_string(length));
                    static_cast<platform::App*>(data)->request_exit(0);
                },
                data);
        }),
        handle);
}

// Prints the page's title once the page has set it to "done: ...", or after 20
// seconds whatever it is, and ends the run.
void report_title(WebKitWebView* view, platform::App app)
{
    struct Watch {
        WebKitWebView* view;
        platform::App app;
        int ticks = 0;
    };
    g_timeout_add(
        100,
        [](gpointer data) -> gboolean {
            auto* watch = static_cast<Watch*>(data);
            const char* title = webkit_web_view_get_title(watch->view);
            const std::string text = title ? title : "";
            if (!text.starts_with("done:") && ++watch->ticks < 200)
                return G_SOURCE_CONTINUE;
            say("title " + text);
            watch->app.request_exit(0);
            delete watch;
            return G_SOURCE_REMOVE;
        },
        new Watch{view, app});
}

// ---- policy: steps on a page, each from a fresh load of the start page ----
//
// PROBE_STEPS is a JSON array of {"name", "script", "dialog"}: the script runs in
// the page as a user's action would (WebKit runs it with a user gesture), and
// "dialog" says how to answer a save dialog: "save", "cancel", or "save,keep"
// and "save,replace" to press Save and answer the question about an existing
// file. A second after the script, once no download is under way and no dialog
// is open, the step reports where the window is.
struct PolicyRun {
    platform::App app;
    WebKitWebView* view = nullptr;
    std::string start;
    nlohmann::json steps;
    std::size_t next = 0;
    bool running = false;  // a step's script has run; its report is pending
    std::string dialog;    // how the current step answers a save dialog
    int dialog_ticks = 0;
    bool answered_question = false, cancelled = false;
    int report_waits = 0;  // times the report was put off for a download or a dialog
};

// Downloads started and not yet finished ("failed" is always followed by "finished").
int downloads_in_flight = 0;

int mapped_windows()
{
    int count = 0;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next)
        if (!GTK_IS_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)) &&
            gtk_window_get_window_type(GTK_WINDOW(it->data)) == GTK_WINDOW_TOPLEVEL)
            ++count;
    g_list_free(toplevels);
    return count;
}

GtkWidget* mapped_dialog(bool chooser)
{
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it; it = it->next) {
        if (!gtk_widget_get_mapped(GTK_WIDGET(it->data)))
            continue;
        if (chooser ? GTK_IS_FILE_CHOOSER_DIALOG(it->data) : GTK_IS_MESSAGE_DIALOG(it->data))
            found = GTK_WIDGET(it->data);
    }
    g_list_free(toplevels);
    return found;
}

// Presses a dialog's button as a person would: the button's own "clicked",
// from a source of its own, since the chooser may ask its question in a nested
// loop that must go on serving the timer that answers it.
void press(GtkWidget* dialog, int response)
{
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (!button)
        return say("no button for response " + std::to_string(response));
    platform::post_to_main(
        [held = platform::GRef<GtkWidget>::retain(button)] { gtk_button_clicked(GTK_BUTTON(held.get())); });
}

// Answers dialogs while a step runs; a question about an existing file is
// asked inside the chooser's own nested loop, which runs this timer too.
gboolean answer_dialogs(gpointer data)
{
    auto& run = *static_cast<PolicyRun*>(data);
    if (!run.running || run.dialog.empty())
        return G_SOURCE_CONTINUE;
    if (GtkWidget* question = mapped_dialog(false); question && run.dialog_ticks > 0 && !run.answered_question) {
        run.answered_question = true;
        char* text = nullptr;
        g_object_get(question, "text", &text, nullptr);
        say(std::string("question ") + (text ? text : ""));
        g_free(text);
        // GTK's question answers "Replace" with ACCEPT and the other button with CANCEL.
        press(question, run.dialog.ends_with(",replace") ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        if (run.dialog.ends_with(",keep"))
            run.dialog = "cancel-after-keep";
        return G_SOURCE_CONTINUE;
    }
    GtkWidget* chooser = mapped_dialog(true);
    if (!chooser)
        return G_SOURCE_CONTINUE;
    if (++run.dialog_ticks < 3)
        return G_SOURCE_CONTINUE;  // let it fill in its folder
    if (run.dialog_ticks == 3) {
        auto* files = GTK_FILE_CHOOSER(chooser);
        char* folder = gtk_file_chooser_get_current_folder(files);
        char* name = gtk_file_chooser_get_current_name(files);
        say(std::string("dialog title=") + gtk_window_get_title(GTK_WINDOW(chooser)) + " name=" + (name ? name : "") +
            " folder=" + (folder ? folder : "") +
            " confirms-overwrite=" + (gtk_file_chooser_get_do_overwrite_confirmation(files) ? "yes" : "no"));
        g_free(folder);
        g_free(name);
    }
    if (run.dialog.starts_with("save") && run.dialog_ticks == 3)
        press(chooser, GTK_RESPONSE_ACCEPT);
    else if (run.dialog.starts_with("cancel") && !std::exchange(run.cancelled, true))
        press(chooser, GTK_RESPONSE_CANCEL);
    return G_SOURCE_CONTINUE;
}

void run_next_step(PolicyRun& run);

gboolean report_step(gpointer data)
{
    auto& run = *static_cast<PolicyRun*>(data);
    // A loaded machine may take longer than the first second to show and answer
    // a save dialog; the step is over only when its download and dialogs are.
    constexpr int max_report_waits = 200;  // 20 s in steps of 100 ms
    if ((downloads_in_flight > 0 || mapped_dialog(true) || mapped_dialog(false)) &&
        run.report_waits++ < max_report_waits) {
        g_timeout_add(100, report_step, &run);
        return G_SOURCE_REMOVE;
    }
    run.report_waits = 0;
    const auto& step = run.steps[run.next];
    const char* uri = webkit_web_view_get_uri(run.view);
    const char* title = webkit_web_view_get_title(run.view);
    say("step " + step.at("name").get<std::string>() + " uri=" + (uri ? uri : "") + " title=" + (title ? title : "") +
        " windows=" + std::to_string(mapped_windows()) + " dialog=" + (mapped_dialog(true) ? "open" : "none"));
    run.running = false;
    ++run.next;
    if (run.next == run.steps.size()) {
        run.app.request_exit(0);
        return G_SOURCE_REMOVE;
    }
    webkit_web_view_load_uri(run.view, run.start.c_str());
    return G_SOURCE_REMOVE;
}

void run_next_step(PolicyRun& run)
{
    const auto& step = run.steps[run.next];
    run.running = true;
    run.dialog = step.value("dialog", "");
    run.dialog_ticks = 0;
    run.answered_question = run.cancelled = false;
    const std::string script = step.at("script").get<std::string>();
    if (script.starts_with("xclick ")) {
        // A real click through the X server, at x,y of the page: what a page
        // may do only on a user's own action (window.open) needs one.
        int x = 0, y = 0;
        std::sscanf(script.c_str() + 7, "%d,%d", &x, &y);
        int origin_x = 0, origin_y = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(run.view)), &origin_x, &origin_y);
        const int at_x = origin_x + x, at_y = origin_y + y;
        platform::tasks::spawn([at_x, at_y] {
            if (test_support::click_at(at_x, at_y) != 0)
                say("could not click at " + std::to_string(at_x) + "," + std::to_string(at_y));
        });
    } else {
        webkit_web_view_evaluate_javascript(run.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    g_timeout_add(1000, report_step, &run);
}

void run_policy(platform::App app)
{
    auto* run = new PolicyRun{.app = app, .start = action};
    const char* steps = std::getenv("PROBE_STEPS");
    run->steps = nlohmann::json::parse(steps ? steps : "[]");
    run->view = platform::web_view_of(platform::window_by_label(platform::state_of(app), "main"));
    // PROBE_DEFAULT_BROWSER: the window shell's own launcher, the desktop's default browser.
    if (!std::getenv("PROBE_DEFAULT_BROWSER"))
        platform::set_uri_launcher(app, [](const std::string& uri) { say("browser " + uri); });
    g_signal_connect(
        platform::state_of(app).web_context.get(), "download-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
            ++downloads_in_flight;
            say(std::string("download started ") + webkit_uri_request_get_uri(webkit_download_get_request(download)));
            g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, gpointer) {
                                 --downloads_in_flight;
                                 const char* where = webkit_download_get_destination(download);
                                 say(std::string("download ended ") + (where ? where : "(nowhere)"));
                             }),
                             nullptr);
            g_signal_connect(
                download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer) {
                    // WebKit words a cancel differently depending on when it came.
                    if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
                        say("download cancelled");
                    else
                        say(std::string("download failed ") + error->message);
                }),
                nullptr);
        }),
        nullptr);
    g_signal_connect(run->view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                         auto& run = *static_cast<PolicyRun*>(data);
                         if (event != WEBKIT_LOAD_FINISHED || run.running || run.next >= run.steps.size())
                             return;
                         const char* uri = webkit_web_view_get_uri(view);
                         if (uri && run.start == uri)
                             run_next_step(run);
                     }),
                     run);
    g_timeout_add(100, answer_dialogs, run);
    if (run->steps.empty())
        app.request_exit(0);
}

std::expected<void, std::string> hook(platform::App& app)
{
    ++hook_runs;
    say("hook main_thread=" + std::to_string(std::this_thread::get_id() == main_id) +
        " runs=" + std::to_string(hook_runs));
    if (mode == "failing-hook")
        return std::unexpected(std::string("no server today"));

    // Before the loop has served anything, so before any portal answer. GTK's
    // settings are read before any window: the hook sets GTK up itself.
    if (mode == "color-scheme") {
        if (auto gtk = platform::ensure_gtk(app); !gtk)
            return std::unexpected(gtk.error());
        watch_dark_theme(app);
    }

    app.manage<int>(42);
    app.manage<std::string>(std::string("managed text"));
    app.manage<int>(7);  // the first value of a type stays

    if (mode == "policy") {
        auto built = platform::WindowBuilder(app, "main", action).build();
        if (!built)
            return std::unexpected(built.error());
        run_policy(app);
        return {};
    }

    if (mode == "title") {
        auto built = platform::WindowBuilder(app, "main", action).build();
        if (!built)
            return std::unexpected(built.error());
        report_title(platform::web_view_of(platform::window_by_label(platform::state_of(app), "main")), app);
        return {};
    }

    if (mode == "auth") {
        auto built = platform::WindowBuilder(app, "main", action).build();
        if (!built)
            return std::unexpected(built.error());
        auto* view = platform::web_view_of(platform::window_by_label(platform::state_of(app), "main"));
        // Connected after the window shell's own handler: it runs only for a
        // request that handler left to WebKit, whose dialog would come next.
        g_signal_connect(view, "authenticate",
                         G_CALLBACK(+[](WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) -> gboolean {
                             say("login asked " + std::string(webkit_authentication_request_get_host(request)) + ":" +
                                 std::to_string(webkit_authentication_request_get_port(request)));
                             webkit_authentication_request_cancel(request);
                             return TRUE;
                         }),
                         nullptr);
        report_title(view, app);
        return {};
    }

    if (mode == "load") {
        auto built = platform::WindowBuilder(app, "main", action).build();
        if (!built)
            return std::unexpected(built.error());
        report_load(platform::web_view_of(platform::window_by_label(platform::state_of(app), "main")), app);
        return {};
    }

    if (mode == "lifecycle" || mode == "close-window" || mode == "restart" || mode == "restart-late" ||
        mode == "restart-at-end") {
        platform::prewarm_webview(app, "main");
        auto* warm = platform::state_of(app).prewarmed.at("main").get();
        auto built = platform::WindowBuilder(app, "main", mode == "lifecycle" ? "tallyvox://localhost/" : "index.html")
                         .title("Probe window")
                         .inner_size(820, 640)
                         .build();
        if (!built)
            return std::unexpected(built.error());
        GtkWidget* window = platform::window_by_label(platform::state_of(app), "main");
        say(std::string("window reuses prewarmed view=") + (platform::web_view_of(window) == warm ? "yes" : "no"));
        auto again = platform::WindowBuilder(app, "main", "index.html").build();
        say("second main: " + (again ? std::string("built") : again.error()));
        if (mode == "lifecycle")
            report_page(platform::web_view_of(window), app);
    }
    return {};
}

void on_event(platform::App& app, const platform::RunEvent& event)
{
    const bool main = std::this_thread::get_id() == main_id;
    switch (event.kind) {
    case platform::RunEvent::Kind::Ready: {
        say("event ready main_thread=" + std::to_string(main));
        auto* number = app.state<int>();
        auto* text = app.state<std::string>();
        say("state int=" + (number ? std::to_string(*number) : "none") + " string=" + (text ? *text : "none") +
            " double=" + (app.state<double>() ? "some" : "none"));
        say(std::string("service fixture=") + (app.service<FixtureService>() ? "found" : "missing") +
            " dialog=" + (app.service_by_name("dialog") ? "found" : "missing") +
            " nosuch=" + (app.service_by_name("nosuch") ? "found" : "missing"));
        if (mode == "lifecycle") {
            platform::App handle = app;
            platform::tasks::spawn([handle]() mutable {
                auto built = platform::WindowBuilder(handle, "second", "index.html").title("Second").build();
                say("worker window: " + (built ? std::string("built") : built.error()));
            });
        }
        if (mode == "close-window") {
            GtkWidget* window = platform::window_by_label(platform::state_of(app), "main");
            const unsigned long xid = xid_of(window);
            platform::tasks::spawn([xid] {
                std::this_thread::sleep_for(200ms);
                send_wm_delete(xid);
            });
        }
        if (mode == "file-dialog") {
            platform::App handle = app;
            platform::tasks::spawn([handle, how = action] { file_dialog(handle, how); });
        }
        if (mode == "dialog") {
            platform::tasks::spawn([how = std::string(action)] { answer_dialog(how); });
            platform::App handle = app;
            platform::tasks::spawn([handle]() mutable {
                auto* dialogs = handle.service<platform::DialogService>();
                const bool yes = dialogs->ask("Probe question", "Shall we?\n\nSecond line.", "Update", "Later");
                say(std::string("answer ") + (yes ? "true" : "false"));
                handle.request_exit(0);
            });
        }
        if (mode == "restart") {
            platform::App handle = app;
            platform::tasks::spawn([handle]() mutable {
                platform::ProcessService::restart(handle);
                say("restart returned");  // must not happen
            });
        }
        if (mode == "restart-at-end") {
            // The user closes the window while an update is being installed,
            // and the installation's restart comes once the main thread has
            // delivered the exit event, cleaned up and is about to end with
            // the loop's status: the restart must still relaunch.
            auto& state = platform::state_of(app);
            platform::App handle = app;
            state.before_end = [handle, &state]() mutable {
                if (std::this_thread::get_id() != main_id)
                    return;
                say("main thread about to end");
                platform::tasks::spawn([handle]() mutable {
                    platform::ProcessService::restart(handle);
                    say("restart returned");  // must not happen
                });
                for (int i = 0; i < 500 && !state.restart_requested; ++i)
                    std::this_thread::sleep_for(10ms);
                say(std::string("restart requested ") + (state.restart_requested ? "yes" : "no"));
            };
            gtk_widget_destroy(platform::window_by_label(state, "main"));  // last window: the loop ends
        }
        if (mode == "restart-late") {
            // A stand-in for the runtime server, stopped by the exit event as
            // the shell's is; the relaunched program looks whether it is gone.
            try {
                stand_in_server.emplace(
                    test_support::ChildOptions{.argv = {"sleep", "60"}, .in = test_support::Stream::inherit()});
            } catch (const std::runtime_error&) {
                say("no stand-in server");
            }
            if (const char* file = std::getenv("PROBE_SERVER_PID_FILE"))
                std::ofstream(file) << (stand_in_server ? stand_in_server->pid() : -1) << "\n";
            GtkWidget* window = platform::window_by_label(platform::state_of(app), "main");
            gtk_widget_destroy(window);  // last window: the loop ends
        }
        break;
    }
    case platform::RunEvent::Kind::ExitRequested:
        say("event exit-requested " + std::to_string(event.exit_code) + " main_thread=" + std::to_string(main));
        break;
    case platform::RunEvent::Kind::Exit:
        say("event exit main_thread=" + std::to_string(main));
        if (mode == "restart-late") {
            platform::App handle = app;
            platform::tasks::spawn([handle]() mutable {
                platform::ProcessService::restart(handle);
                say("restart returned");  // must not happen
            });
            // The restart is asked for while the exit event is still being
            // delivered. A relaunch that did not wait for its end would start
            // within this pause, with the stand-in server still running.
            auto& state = platform::state_of(app);
            for (int i = 0; i < 500 && !state.restart_requested; ++i)
                std::this_thread::sleep_for(10ms);
            say(std::string("restart requested ") + (state.restart_requested ? "yes" : "no"));
            std::this_thread::sleep_for(500ms);
            if (stand_in_server) {
                stand_in_server.reset();  // killed and reaped
                say("stand-in server killed");
            }
        }
        break;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    mode = argv[1];
    if (argc > 2)
        action = argv[2];
    main_id = std::this_thread::get_id();
    if (mode == "wm-delete" && argc == 3)
        return send_wm_delete(std::strtoul(argv[2], nullptr, 0));
    if (mode == "start-args") {
        for (const auto& arg : platform::process_start().args)
            say("arg " + arg);
        return 0;
    }

    FakePortal portal;
    if (mode == "color-scheme" && action != "none") {
        portal.initial = 1;
        portal.with_read_one = action == "readone";
        if (!start_fake_portal(portal))
            say("fake portal failed");
    }

    const auto before_build = std::chrono::steady_clock::now();
    platform::Builder builder;
    builder.plugin(std::make_unique<FixtureService>(mode == "build-error"));
    builder.plugin(std::make_unique<platform::ProcessService>());
    builder.plugin(std::make_unique<platform::DialogService>());
    builder.setup(hook);
    auto application = std::move(builder).build(config::make_context());
    if (!application) {
        say("build failed: " + application.error());
        return 3;
    }
    if (mode == "color-scheme") {
        // Reading the preference must not hold the start up.
        const auto took = std::chrono::steady_clock::now() - before_build;
        say(std::string("build waited for the portal=") + (took > 500ms ? "yes" : "no"));
    }
    if (mode == "paths") {
        auto app = application->handle();
        auto resource = app.resource_dir();
        auto data = app.app_data_dir();
        say("resource_dir " + (resource ? resource->string() : "error: " + resource.error()));
        say("app_data_dir " + (data ? data->string() : "error: " + data.error()));
        auto installation = platform::process_start().installation_path();
        say("installation " + (installation ? installation->string() : "none"));
        return 0;
    }
    application->run(on_event);
}
