#include "update/task.h"

namespace update {

std::string update_prompt_text(std::string_view version)
{
    std::string text = "Tallyvox ";
    text += version;
    text += " is available.\n\nWould you like to update now? The app will restart to apply it.";
    return text;
}

UpdateTaskEnd run_update_task(const UpdateSettings& settings, CheckerInputs inputs, const UpdateTaskDeps& deps)
{
    auto checker = deps.build_checker(settings, std::move(inputs));
    if (!checker)
        return UpdateTaskEnd::CheckerFailed;

    auto checked = deps.check(*checker);
    if (!checked)
        return UpdateTaskEnd::CheckFailed;
    if (!*checked)
        return UpdateTaskEnd::NoUpdate;
    const OfferedUpdate& offered = **checked;

    if (!deps.ask(update_prompt_title, update_prompt_text(offered.version), update_prompt_ok, update_prompt_cancel))
        return UpdateTaskEnd::Declined;

    // There is no progress display: the user keeps working until the restart.
    auto bytes = deps.download(
        offered, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!bytes)
        return UpdateTaskEnd::DownloadFailed;

    if (!deps.install(offered, *bytes))
        return UpdateTaskEnd::InstallFailed;

    deps.restart();
    return UpdateTaskEnd::Restarted;
}

}  // namespace update
