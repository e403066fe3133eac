// What the window shell's own services share: running on the main thread,
// reading arguments, and the services with nothing to act on.
#include "base/json.h"
#include "platform/app_state.h"
#include "platform/core_services.h"

namespace platform {
namespace {

using Json = nlohmann::json;

// The argument readers below share this wording. For key "x", command "monitor_from_point" and
// expected "a number" it gives: invalid args `x` for command `monitor_from_point`: expected a
// number.
std::string bad_arg(const char* key, std::string_view command, const char* expected)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: expected " + expected;
}

using base::member;

// "event" (no events are emitted to pages), "image" (no images are handed to
// pages), "menu" (windows have no menus), "resources" (pages hold no resource
// handles): every command is answered not found.
class UnsupportedService final : public CoreService {
public:
    explicit UnsupportedService(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }

protected:
    std::expected<Json, std::string> answer(App&, const bridge::ViewLabels*, std::string_view command,
                                            const Json&) override
    {
        return command_not_found(command);
    }

private:
    // An own copy of the name: the view returned by name() points into it and stays valid as long
    // as the service lives, whatever became of the view given to the constructor.
    std::string name_;
};

}  // namespace

std::expected<Json, std::string> CoreService::invoke(App& app, std::string_view command, const Json& args)
{
    // Waiting for the main loop on the thread that runs it would never end, so there the answer is
    // computed directly. Both paths pass a null caller: a command about a window then needs an
    // explicit `label`.
    if (is_main_thread())
        return answer(app, nullptr, command, args);
    // The closure holds copies of app, command and args, but only a pointer to this service, which
    // must therefore still exist when the loop runs it. It is mutable because answer() takes a
    // non-const App&.
    auto outcome = main_loop().call(
        [this, app, command = std::string(command), args]() mutable { return answer(app, nullptr, command, args); });
    // Two results are nested here: the outer one fails when the call through the loop gave no
    // answer, the inner one is what answer() itself returned. Both errors reach the page as plain
    // text.
    if (!outcome)
        return std::unexpected(outcome.error());
    return std::move(*outcome);
}

std::unexpected<std::string> command_not_found(std::string_view command)
{
    return std::unexpected(bridge::command_not_found_text(command));
}

std::expected<std::string, std::string> string_arg(const Json& args, const char* key, std::string_view command)
{
    const Json* value = member(args, key);
    if (!value || !value->is_string())
        return std::unexpected(bad_arg(key, command, "a string"));
    return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string_arg(const Json& args, const char* key,
                                                                           std::string_view command)
{
    const Json* value = member(args, key);
    // An absent key and an explicit null both mean "not given". A value of another type is still
    // an error, so {"label": 5} is refused and not taken for a missing label.
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        return std::unexpected(bad_arg(key, command, "a string"));
    return value->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> strings_arg(const Json& args, const char* key,
                                                                 std::string_view command)
{
    const Json* value = member(args, key);
    if (!value || !value->is_array())
        return std::unexpected(bad_arg(key, command, "a list of strings"));
    std::vector<std::string> out;
    for (const auto& item : *value) {
        // One item of another type refuses the whole list; nothing is skipped or converted. An
        // empty list is valid and gives an empty vector.
        if (!item.is_string())
            return std::unexpected(bad_arg(key, command, "a list of strings"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::expected<double, std::string> number_arg(const Json& args, const char* key, std::string_view command)
{
    const Json* value = member(args, key);
    // Integers and fractions are both accepted and become a double; a number written as a string
    // is refused.
    if (!value || !value->is_number())
        return std::unexpected(bad_arg(key, command, "a number"));
    return value->get<double>();
}

std::unique_ptr<CoreService> make_unsupported_service(std::string_view name)
{
    return std::make_unique<UnsupportedService>(name);
}

std::vector<std::unique_ptr<CoreService>> make_core_services()
{
    std::vector<std::unique_ptr<CoreService>> services;
    services.push_back(make_app_service());
    services.push_back(make_unsupported_service("event"));
    services.push_back(make_unsupported_service("image"));
    services.push_back(make_unsupported_service("menu"));
    services.push_back(make_path_service());
    services.push_back(make_unsupported_service("resources"));
    services.push_back(make_webview_service());
    services.push_back(make_window_service());
    return services;
}

}  // namespace platform
