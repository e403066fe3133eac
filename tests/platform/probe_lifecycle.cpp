// The probe's start-up and window scenarios: lifecycle, close-window, wm-delete,
// start-args, paths, failing-hook (build-error is a row of the table only).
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
#include "tests/platform/probe.h"
#include "tests/support/child.h"
#include "tests/support/x11.h"

namespace probe {
namespace {

using namespace std::chrono_literals;

// Reports the page once it has loaded: the bytes the scheme served, the title,
// the document as the page sees it and the size of the content area.
void report_page(WebKitWebView* view, platform::App app)
{
    // The handler owns a heap copy of the app handle, deleted by the notify function when the
    // handler goes away with the view or is disconnected. The callbacks nested below borrow the
    // same pointer.
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
            if (event != WEBKIT_LOAD_FINISHED)
                return;
            const std::string uri = webkit_web_view_get_uri(view);
            // The end of a blank page's load is not the page under test; reporting it would also
            // ask for the exit too early.
            if (uri == "about:blank")
                return;
            auto* app = static_cast<platform::App*>(data);
            say("loaded " + uri);
            // Two requests start here, this one for the bytes and the next for the document. Each
            // reports from its own callback, and the second one also asks for the exit.
            webkit_web_resource_get_data(
                webkit_web_view_get_main_resource(view), nullptr,
                [](GObject* source, GAsyncResult* result, gpointer) {
                    gsize length = 0;
                    guchar* bytes =
                        webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, nullptr);
                    // The bytes carry no terminating zero to rely on, so the string is built with
                    // the length.
                    say("served " + std::to_string(length) + " " + std::string(reinterpret_cast<char*>(bytes), length));
                    g_free(bytes);
                },
                nullptr);
            // Title and markup come back in one string. A document's title has its whitespace
            // collapsed, so the first newline is the separator: "Probe\n<html>" is cut at 5 into
            // "Probe" and "<html>".
            webkit_web_view_evaluate_javascript(
                view, "document.title + '\\n' + document.documentElement.outerHTML", -1, nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    auto* app = static_cast<platform::App*>(data);
                    auto* view = WEBKIT_WEB_VIEW(source);
                    // Null when the script failed. The text used then starts with the separator,
                    // so the report shows an empty title and "(none)" as the markup.
                    JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr);
                    // The page's own view of itself: WebKit's title property lags behind.
                    char* text = value ? jsc_value_to_string(value) : g_strdup("\n(none)");
                    const std::string seen = text;
                    g_free(text);
                    if (value)
                        g_object_unref(value);
                    const auto cut = seen.find('\n');
                    say("title " + seen.substr(0, cut));
                    // Without a newline, the line above has already printed the whole text as the
                    // title, and the markup is left empty.
                    say("html " + (cut == std::string::npos ? std::string() : seen.substr(cut + 1)));
                    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
                    int x = 0, y = 0, width = 0, height = 0;
                    // The size of the top-level's GDK window, printed below beside the size
                    // allocated to the web view, so that the two can be compared.
                    gdk_window_get_geometry(gtk_widget_get_window(toplevel), &x, &y, &width, &height);
                    XClassHint hint{};
                    Display* xdisplay = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(toplevel));
                    // Zero means that the window has no class hint, and then no wm_class line is
                    // printed. On success Xlib allocates both strings, and each needs its own
                    // XFree.
                    if (XGetClassHint(xdisplay, xid_of(toplevel), &hint)) {
                        say(std::string("wm_class ") + hint.res_name + " " + hint.res_class);
                        XFree(hint.res_name);
                        XFree(hint.res_class);
                    }
                    // The list is a new one but its icons are borrowed: the first is measured
                    // before the list is freed, and no icon is released.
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

}  // namespace

// `action` holds the window's number as text. Base 0 takes the base from the prefix, so "0x10" and
// "16" both mean window 16; text that is no number gives 0.
int send_wm_delete_to_action()
{
    return send_wm_delete(std::strtoul(action.c_str(), nullptr, 0));
}

// One line for each argument in its order, so no arguments give no output.
int print_start_args()
{
    for (const auto& arg : platform::process_start().args)
        say("arg " + arg);
    return 0;
}

// Fails on every call, with a fixed text that can be looked for in the output.
std::expected<void, std::string> failing_hook(platform::App&)
{
    return std::unexpected(std::string("no server today"));
}

namespace {

// A window on the prewarmed web view, and a second "main" that must be refused.
std::expected<WebKitWebView*, std::string> open_window(platform::App& app, const char* url)
{
    platform::prewarm_webview(app, "main");
    // Taken before the window is built, and used below for nothing but comparing addresses.
    auto* warm = platform::state_of(app).prewarmed.at("main").get();
    auto view = runtime_page(app, platform::WindowBuilder(app, "main", url).title("Probe window").inner_size(820, 640));
    if (!view)
        return std::unexpected(view.error());
    say(std::string("window reuses prewarmed view=") + (*view == warm ? "yes" : "no"));
    // The label "main" is in use by now. The outcome is printed, not returned, so an unexpected
    // second window shows up in the output and does not fail the hook.
    auto again = platform::WindowBuilder(app, "main", "index.html").build();
    say("second main: " + (again ? std::string("built") : again.error()));
    return *view;
}

}  // namespace

// Drops the view that open_window returns: this scenario needs the window alone and attaches no
// page report.
std::expected<void, std::string> open_probe_window(platform::App& app)
{
    auto view = open_window(app, "index.html");
    if (!view)
        return std::unexpected(view.error());
    return {};
}

// Reports the page as well, and the end of that report asks for the exit.
std::expected<void, std::string> open_lifecycle_window(platform::App& app)
{
    auto view = open_window(app, "tallyvox://localhost/");
    if (!view)
        return std::unexpected(view.error());
    report_page(*view, app);
    return {};
}

// Builds a window from a worker thread and prints whether that worked. The task may outlive this
// call, so it holds a copy of the handle and not the reference.
void lifecycle_ready(platform::App& app)
{
    platform::App handle = app;
    platform::tasks::spawn([handle]() mutable {
        auto built = platform::WindowBuilder(handle, "second", "index.html").title("Second").build();
        say("worker window: " + (built ? std::string("built") : built.error()));
    });
}

void close_window_ready(platform::App& app)
{
    GtkWidget* window = platform::window_by_label(platform::state_of(app), "main");
    // Read here, on the main thread, so that the task carries a plain number and touches no
    // widget.
    const unsigned long xid = xid_of(window);
    platform::tasks::spawn([xid] {
        std::this_thread::sleep_for(200ms);
        send_wm_delete(xid);
    });
}

// A directory that cannot be found is printed as an error in its place, and the result is still 0:
// whoever reads the output has to check the lines.
std::optional<int> print_paths(platform::App& app, std::chrono::steady_clock::duration)
{
    auto resource = app.resource_dir();
    auto data = app.app_data_dir();
    say("resource_dir " + (resource ? resource->string() : "error: " + resource.error()));
    say("app_data_dir " + (data ? data->string() : "error: " + data.error()));
    auto installation = platform::process_start().installation_path();
    say("installation " + (installation ? installation->string() : "none"));
    return 0;
}

}  // namespace probe
