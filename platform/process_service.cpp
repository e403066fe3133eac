#include "platform/process_service.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform_core/bridge_rules.h"

namespace platform {

void ProcessService::exit(App& app, int code)
{
    if (app.request_exit(code))
        return;
    app.cleanup_before_exit();
    app.exit_process(code);
}

void ProcessService::restart(App& app)
{
    app.request_restart();
    if (!app.request_exit(restart_exit_code)) {
        // The loop is gone: this thread relaunches once the clean-up is done,
        // and with it the exit event that stops the old runtime server.
        app.cleanup_before_exit();
        app.relaunch_and_exit();
    }
    // The main thread cannot wait for itself: there the loop carries the
    // restart out once this call has returned.
    if (app.on_main_thread())
        return;
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(24));
}

std::expected<nlohmann::json, std::string> ProcessService::invoke(App& app, std::string_view command,
                                                                  const nlohmann::json& args)
{
    if (!args.is_null() && !args.is_object())
        return std::unexpected("invalid args for command `" + std::string(command) + "`: expected an object");
    if (command == "exit") {
        int code = 0;
        if (args.is_object() && args.contains("code") && !args["code"].is_null()) {
            const auto& value = args["code"];
            const bool fits = value.is_number_unsigned() ? value.get<unsigned long long>() <= INT_MAX
                              : value.is_number_integer()
                                  ? value.get<long long>() >= INT_MIN && value.get<long long>() <= INT_MAX
                                  : false;
            if (!fits)
                return std::unexpected(
                    std::string("invalid args `code` for command `exit`: expected a 32-bit integer"));
            code = value.get<int>();
        }
        exit(app, code);
        return nlohmann::json();
    }
    if (command == "restart") {
        restart(app);
        return nlohmann::json();
    }
    return std::unexpected(bridge::command_not_found_text(command));
}

}  // namespace platform
