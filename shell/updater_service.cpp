#include "shell/updater_service.h"

namespace shell {

std::expected<void, std::string> UpdaterService::on_build(const config::AppContext& context)
{
    // No entry at all reads like an empty one, so the reason names the
    // missing key rather than the missing entry.
    nlohmann::json value = nlohmann::json::object();
    if (const nlohmann::ordered_json* entry = context.plugin_config(service_name))
        value = nlohmann::json::parse(entry->dump());
    auto settings = update::read_update_settings(value);
    if (!settings)
        return std::unexpected("invalid plug-in settings: " +
                               settings.error());
    settings_ = std::move(*settings);
    return {};
}

std::expected<nlohmann::json, std::string> UpdaterService::invoke(platform::App&,
                                                                  std::string_view command,
                                                                  const nlohmann::json&)
{
    // The page has no update commands to call; the update runs on its own.
    return std::unexpected("command " + std::string(command) + " not found");
}

}  // namespace shell
