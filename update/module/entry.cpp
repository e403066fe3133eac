// The entry point of the update module: the update task and the check, with
// the executable's packaging marker in place of the module's own.
#include "update/module.h"
#include "update/task.h"

namespace update {
namespace {

// The checker and the installer would read the marker of the code that runs
// them, which here is the module's, as built. Both are handed the
// executable's instead.
Result<UpdateChecker> build_checker(const UpdateSettings& settings, CheckerInputs inputs,
                                    const config::PackagingMarker& marker)
{
    auto checker = build_update_checker(settings, std::move(inputs));
    if (checker)
        checker->packaging = config::packaging_kind_of(marker);
    return checker;
}

ModuleTaskEnd run_task(ModuleRequest request, const AskUser& ask, const std::function<void()>& restart)
{
    const config::PackagingMarker marker = request.marker;
    UpdateTaskDeps deps;
    deps.ask = ask;
    deps.restart = restart;
    deps.build_checker = [marker](const UpdateSettings& settings, CheckerInputs inputs) {
        return build_checker(settings, std::move(inputs), marker);
    };
    deps.install = [marker](const OfferedUpdate& offered, std::span<const std::uint8_t> bytes) {
        return install_package(offered, bytes, InstallOptions{.marker = marker});
    };
    switch (run_update_task(request.settings, std::move(request.inputs), deps)) {
    case UpdateTaskEnd::CheckerFailed: return ModuleTaskEnd::CheckerFailed;
    case UpdateTaskEnd::CheckFailed: return ModuleTaskEnd::CheckFailed;
    case UpdateTaskEnd::NoUpdate: return ModuleTaskEnd::NoUpdate;
    case UpdateTaskEnd::Declined: return ModuleTaskEnd::Declined;
    case UpdateTaskEnd::DownloadFailed: return ModuleTaskEnd::DownloadFailed;
    case UpdateTaskEnd::InstallFailed: return ModuleTaskEnd::InstallFailed;
    case UpdateTaskEnd::Restarted: return ModuleTaskEnd::Restarted;
    }
    return ModuleTaskEnd::CheckerFailed;
}

Result<std::optional<OfferedUpdate>> check_once(ModuleRequest request)
{
    auto checker = build_checker(request.settings, std::move(request.inputs), request.marker);
    if (!checker)
        return std::unexpected(std::move(checker.error()));
    return check(*checker);
}

constexpr Module module{.abi = module_abi, .run_task = run_task, .check = check_once};

}  // namespace
}  // namespace update

extern "C" __attribute__((visibility("default"))) const update::Module* tallyvox_update_module()
{
    return &update::module;
}
