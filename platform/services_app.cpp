// The "app" service: who the application is.
#include "config/marker.h"
#include "platform/core_services.h"

namespace platform {
namespace {

using Json = nlohmann::json;

class AppService final : public CoreService {
public:
    std::string_view name() const override { return "app"; }

protected:
    std::expected<Json, std::string> answer(App& app, const bridge::ViewLabels*, std::string_view command,
                                            const Json&) override
    {
        const auto& context = app.context();
        if (command == "name")
            return context.package_info.name;
        if (command == "version")
            return context.config.identity.version;
        if (command == "identifier")
            return context.identifier();
        // The marker is rewritten per package, so the answer is read from the
        // running executable, not from the build.
        if (command == "bundle_type")
            return std::string(config::bundle_type(config::packaging_kind()));
        // The window shell is built with the application and carries its version.
        if (command == "shell_version")
            return context.config.identity.version;
        if (command == "supports_multiple_windows")
            return true;
        // register_listener, remove_listener: the shell emits no application
        // events a page could listen to.
        return command_not_found(command);
    }
};

}  // namespace

std::unique_ptr<CoreService> make_app_service()
{
    return std::make_unique<AppService>();
}

}  // namespace platform
