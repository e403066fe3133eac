// The probe's scenarios on a page loaded from a URL: title, auth, load.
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

// Loads one URL in a window and reports how the load ended.
void report_load(WebKitWebView* view, platform::App app)
{
    // Shared by the two handlers below and by the callback that counts the bytes, so it must stay
    // alive until the last of them has run.
    auto* handle = new platform::App(app);
    // Prints a line and no more: FALSE leaves the error to further handling, and the exit is asked
    // for by the handlers below.
    g_signal_connect(view, "load-failed-with-tls-errors",
                     G_CALLBACK(+[](WebKitWebView*, char*, GTlsCertificate*, GTlsCertificateFlags, gpointer) {
                         say("load tls-error");
                         return FALSE;
                     }),
                     nullptr);
    // WebKit also signals a finished load after a failed one, so a "load finished" line can follow
    // this one.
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
            // With no main resource there are no bytes to wait for, so the exit has to be asked
            // for here.
            if (!resource) {
                static_cast<platform::App*>(data)->request_exit(0);
                return;
            }
            webkit_web_resource_get_data(
                resource, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    gsize length = 0;
                    // The bytes themselves are not needed. If the read fails, the result is null,
                    // which g_free accepts, and the length stays 0.
                    g_free(webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &length, nullptr));
                    say("load served " + std::to_string(length));
                    // Asked for after the count is printed, since the data arrives later than the
                    // load's end.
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
    // Allocated once for each call of report_title and deleted on the timer's last tick. The view
    // is borrowed, so it must last until then.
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
            // A finished title ends the wait at once and is not counted. Otherwise ticks 1 to 199
            // continue and the 200th falls through: 200 times 100 ms is the 20 seconds.
            if (!text.starts_with("done:") && ++watch->ticks < 200)
                return G_SOURCE_CONTINUE;
            say("title " + text);
            watch->app.request_exit(0);
            delete watch;
            return G_SOURCE_REMOVE;
        },
        new Watch{view, app});
}

}  // namespace

// Builds the given window but looks the view up under "main", so the builder must have been made
// with that label; another label would not lead to the window just built.
std::expected<WebKitWebView*, std::string> runtime_page(platform::App& app, platform::WindowBuilder window)
{
    auto built = window.build();
    if (!built)
        return std::unexpected(built.error());
    return platform::web_view_of(platform::window_by_label(platform::state_of(app), "main"));
}

// `action` is the URL to open. The run then ends through report_title's timer, whether or not the
// page ever sets its title.
std::expected<void, std::string> title_page(platform::App& app)
{
    auto view = runtime_page(app, platform::WindowBuilder(app, "main", action));
    if (!view)
        return std::unexpected(view.error());
    report_title(*view, app);
    return {};
}

std::expected<void, std::string> auth_page(platform::App& app)
{
    auto view = runtime_page(app, platform::WindowBuilder(app, "main", action));
    if (!view)
        return std::unexpected(view.error());
    // Connected after the window shell's own handler: it runs only for a
    // request that handler left to WebKit, whose dialog would come next.
    g_signal_connect(*view, "authenticate",
                     G_CALLBACK(+[](WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) -> gboolean {
                         say("login asked " + std::string(webkit_authentication_request_get_host(request)) + ":" +
                             std::to_string(webkit_authentication_request_get_port(request)));
                         // TRUE tells WebKit that the request is dealt with, so it has to be
                         // answered here: left alone, it would keep the load waiting. Cancelling
                         // lets the load go on without a login.
                         webkit_authentication_request_cancel(request);
                         return TRUE;
                     }),
                     nullptr);
    // The page's title still decides the end of the run, after a login request or without one.
    report_title(*view, app);
    return {};
}

// Unlike title_page, this one ends with the load itself, finished or failed, and pays no heed to
// the title.
std::expected<void, std::string> load_page(platform::App& app)
{
    auto view = runtime_page(app, platform::WindowBuilder(app, "main", action));
    if (!view)
        return std::unexpected(view.error());
    report_load(*view, app);
    return {};
}

}  // namespace probe
