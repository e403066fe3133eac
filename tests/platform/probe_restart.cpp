// The probe's restart scenarios: restart from a worker, restart-late (asked for
// after the loop has ended) and restart-at-end (asked for as the main thread is
// about to end the process with the loop's status).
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

std::optional<test_support::Child> stand_in_server;  // restart-late only

void restart_from_a_worker(platform::App& app)
{
    platform::App handle = app;
    platform::tasks::spawn([handle]() mutable {
        platform::ProcessService::restart(handle);
        say("restart returned");  // must not happen
    });
}

}  // namespace

void restart_ready(platform::App& app)
{
    restart_from_a_worker(app);
}

void restart_at_end_ready(platform::App& app)
{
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
        restart_from_a_worker(handle);
        for (int i = 0; i < 500 && !state.restart_requested; ++i)
            std::this_thread::sleep_for(10ms);
        say(std::string("restart requested ") + (state.restart_requested ? "yes" : "no"));
    };
    gtk_widget_destroy(platform::window_by_label(state, "main"));  // last window: the loop ends
}

void restart_late_ready(platform::App& app)
{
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

void restart_late_exit(platform::App& app)
{
    restart_from_a_worker(app);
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

}  // namespace probe
