// The probe's policy scenario: steps on a page, each from a fresh load of the
// start page, and where the window is after each.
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

}  // namespace

std::expected<void, std::string> policy_page(platform::App& app)
{
    auto view = runtime_page(app, platform::WindowBuilder(app, "main", action));
    if (!view)
        return std::unexpected(view.error());
    run_policy(app);
    return {};
}

}  // namespace probe
