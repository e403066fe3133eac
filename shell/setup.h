// The set-up hook and the run-event callback that `run` hands to the window
// shell.
#pragma once

#include <expected>
#include <string>

namespace platform {
class App;
struct RunEvent;
}  // namespace platform

namespace shell {

inline constexpr const char* main_window_label = "main";
inline constexpr int main_window_width = 820;
inline constexpr int main_window_height = 640;

// Starts the runtime server, waits for it and opens the main window on its
// page; then starts the update task. Runs once, on the main thread.
std::expected<void, std::string> setup(platform::App& app);

// Kills the runtime server when the application exits.
void on_run_event(platform::App& app, const platform::RunEvent& event);

}  // namespace shell
