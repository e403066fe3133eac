// The window shell's own services: "app", "event", "image", "menu", "path",
// "resources", "webview" and "window". They answer from GTK's and the
// context's state on the main thread, at once, so the bridge calls them in
// place instead of on a worker, telling them which page asked. Private to
// platform/.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/bridge.h"

namespace platform {

class CoreService : public Service {
public:
    // On the main thread the answer is computed in place; from any other
    // thread it is computed there while the caller waits. No page asked.
    std::expected<nlohmann::json, std::string> invoke(App& app, std::string_view command,
                                                      const nlohmann::json& args) final;

    // A page's command, answered in place. Main thread only.
    std::expected<nlohmann::json, std::string> answer_page(App& app, const bridge::ViewLabels& caller,
                                                           std::string_view command, const nlohmann::json& args)
    {
        return answer(app, &caller, command, args);
    }

protected:
    // Main thread only. `caller` is the page that asked, null when none did.
    virtual std::expected<nlohmann::json, std::string> answer(App& app, const bridge::ViewLabels* caller,
                                                              std::string_view command, const nlohmann::json& args) = 0;
};

// The core services, in name order.
std::vector<std::unique_ptr<CoreService>> make_core_services();

// "Command <name> not found".
std::unexpected<std::string> command_not_found(std::string_view command);

// Argument readers: an error names the member, the command and what was expected.
std::expected<std::string, std::string> string_arg(const nlohmann::json& args, const char* key,
                                                   std::string_view command);
std::expected<std::optional<std::string>, std::string> optional_string_arg(const nlohmann::json& args, const char* key,
                                                                           std::string_view command);
std::expected<std::vector<std::string>, std::string> strings_arg(const nlohmann::json& args, const char* key,
                                                                 std::string_view command);
std::expected<double, std::string> number_arg(const nlohmann::json& args, const char* key, std::string_view command);

// The path service's lexical operations on POSIX paths, as pure functions.
namespace lexical {
std::string basename(std::string_view path);
std::string dirname(std::string_view path);
std::optional<std::string> extname(std::string_view path);
std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
}  // namespace lexical

std::unique_ptr<CoreService> make_app_service();
std::unique_ptr<CoreService> make_path_service();
std::unique_ptr<CoreService> make_window_service();
std::unique_ptr<CoreService> make_webview_service();
// "event", "image", "menu", "resources": granted, but with nothing in this
// shell for them to act on.
std::unique_ptr<CoreService> make_unsupported_service(std::string_view name);

}  // namespace platform
