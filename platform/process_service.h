// The process service "process": ending and restarting the application.
#pragma once

#include "platform/app.h"

namespace platform {

// The exit code that asks for a restart; it never becomes the exit status.
inline constexpr int restart_exit_code = 2147483647;

class ProcessService final : public Service {
public:
    static constexpr std::string_view service_name = "process";
    std::string_view name() const override { return service_name; }

    // Asks the event loop to exit with `code`. When the loop is already gone,
    // the process ends here with that code after the window shell's clean-up.
    static void exit(App& app, int code);

    // Marks the application for relaunch and asks the event loop to exit; the
    // main thread then ends the loop, runs the exit event and the clean-up and
    // relaunches the installation path. Off the main thread the caller sleeps
    // until the process ends; on it the call returns and the loop carries the
    // restart out. If the loop is gone, the calling thread cleans up (it
    // waits for the main thread's exit event and teardown, so the old runtime
    // server has been stopped) and relaunches by itself. Never returns off the
    // main thread.
    static void restart(App& app);

    // "exit": {code?: integer (default 0)}; "restart": {}.
    std::expected<nlohmann::json, std::string> invoke(App& app, std::string_view command,
                                                      const nlohmann::json& args) override;
};

}  // namespace platform
