// The probe's scenarios and what they share: the probe is one program, each
// scenario a row of its table (probe.cpp) naming the handlers it runs at each
// stage, defined in the file of its kind.
#pragma once

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/app.h"

namespace probe {

// One line of the report on standard output.
void say(const std::string& line);

extern std::string action;  // the scenario's argument (a URL, how to answer, ...), or empty
extern std::thread::id main_id;

// Sends WM_DELETE_WINDOW to an X window, as a window manager does: 0 when sent.
int send_wm_delete(unsigned long xid);
unsigned long xid_of(GtkWidget* window);

// The page a scenario looks at: the window "main" that `window` builds, and its
// web view.
std::expected<WebKitWebView*, std::string> runtime_page(platform::App& app, platform::WindowBuilder window);

using Setup = std::expected<void, std::string> (*)(platform::App& app);
using Event = void (*)(platform::App& app);

// A scenario's handlers, each at one stage of the run; a scenario names at least
// one, and a stage it names none for runs as in every other scenario.
struct Scenario {
    std::string_view name;
    int (*alone)() = nullptr;          // instead of an application; its status ends the probe
    void (*before_build)() = nullptr;  // before the application is built
    bool failing_service = false;      // a plugin whose on_build fails
    Setup early = nullptr;             // in the set-up hook, before the managed state
    Setup setup = nullptr;             // in the set-up hook, after it
    // Once built, told how long the build took; a status ends the probe.
    std::optional<int> (*built)(platform::App& app, std::chrono::steady_clock::duration took) = nullptr;
    Event ready = nullptr;  // on Ready
    Event exit = nullptr;   // on Exit
};

// Start-up and windows (probe_lifecycle.cpp).
int send_wm_delete_to_action();
int print_start_args();
std::expected<void, std::string> failing_hook(platform::App& app);
std::expected<void, std::string> open_probe_window(platform::App& app);
std::expected<void, std::string> open_lifecycle_window(platform::App& app);
void lifecycle_ready(platform::App& app);
void close_window_ready(platform::App& app);
std::optional<int> print_paths(platform::App& app, std::chrono::steady_clock::duration took);

// Pages loaded from a URL (probe_pages.cpp).
std::expected<void, std::string> title_page(platform::App& app);
std::expected<void, std::string> auth_page(platform::App& app);
std::expected<void, std::string> load_page(platform::App& app);

// The window policy's steps (probe_policy.cpp).
std::expected<void, std::string> policy_page(platform::App& app);

// Dialogs (probe_dialogs.cpp).
void dialog_ready(platform::App& app);
void file_dialog_ready(platform::App& app);

// Restarts (probe_restart.cpp).
void restart_ready(platform::App& app);
void restart_at_end_ready(platform::App& app);
void restart_late_ready(platform::App& app);
void restart_late_exit(platform::App& app);

// The desktop's colour scheme (probe_color_scheme.cpp).
void start_portal();
std::expected<void, std::string> watch_color_scheme(platform::App& app);
std::optional<int> report_build_wait(platform::App& app, std::chrono::steady_clock::duration took);

}  // namespace probe
