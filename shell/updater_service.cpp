#include "shell/updater_service.h"

#include "platform_core/bridge_rules.h"
#include "shell/update_module.h"
#include "update/checker.h"

namespace shell {

update::CheckerInputs checker_inputs(const platform::App& app)
{
    const platform::ProcessStart& start = platform::process_start();
    const config::AppContext& context = app.context();
    return update::CheckerInputs{
        .current_version = context.package_info.version,
        .executable_path = start.executable,
        .installation =
            {
                .path = start.installation_path().value_or(std::filesystem::path()),
                .app_name = context.config.identity.product_name,
                .process_args = start.args,
            },
        .app_identifier = context.identifier(),
    };
}

std::expected<void, std::string> UpdaterService::on_build(const config::AppContext& context)
{
    // No entry at all reads like an empty one, so the reason names the
    // missing key rather than the missing entry.
    nlohmann::json value = nlohmann::json::object();
    if (const nlohmann::ordered_json* entry = context.plugin_config(service_name))
        value = nlohmann::json(*entry);
    auto settings = update::read_update_settings(value);
    if (!settings)
        return std::unexpected("invalid plug-in settings: " + settings.error());
    settings_ = std::move(*settings);
    return {};
}

std::expected<nlohmann::json, std::string> UpdaterService::invoke(platform::App& app, std::string_view command,
                                                                  const nlohmann::json& args)
{
    // Only the question is a page's to ask. Downloading and installing stay
    // with the update task, behind the user's answer to its prompt.
    if (command != "check")
        return std::unexpected(platform::bridge::command_not_found_text(command));
    if (!args.is_null() && !args.is_object())
        return std::unexpected(std::string("invalid args for command `check`: expected an object"));
    if (!settings_)
        return std::unexpected(std::string("the update service has no settings"));

    // The update machinery is loaded by the first question, not by the start.
    auto module = load_update_module(app);
    if (!module)
        return std::unexpected(module.error());
    auto offered = (*module)->check(update_module_request(app, *settings_));
    if (!offered)
        return std::unexpected(offered.error().message);
    if (!*offered)
        return nlohmann::json();
    const update::ReleaseOffer& found = (*offered)->release;
    return nlohmann::json{
        {"version", found.version},
        {"currentVersion", found.current_version},
        {"date", found.pub_date ? nlohmann::json(*found.pub_date) : nlohmann::json()},
        {"body", found.notes ? nlohmann::json(*found.notes) : nlohmann::json()},
        {"rawJson", found.raw_json},
    };
}

}  // namespace shell
