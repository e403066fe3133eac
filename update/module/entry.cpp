// The entry point of the update module: the update task and the check, run
// with the executable's packaging marker in place of the module's own.
#include "update/module.h"
#include "update/task.h"

namespace update {
namespace {

ModuleTaskEnd run_task(ModuleRequest request, const AskUser& ask, const std::function<void()>& restart)
{
    // The module's copy of the marker is the one it was built with; what this
    // installation is (and so how its updates install) is the executable's,
    // whose marker the packaging step rewrote. Every default that reads the
    // marker (the checker's platform keys, the installer's method) reads that.
    config::adopt_packaging_marker(request.marker);
    if (request.limits)
        set_transfer_limits_for_tests(*request.limits);
    UpdateTaskDeps deps;
    deps.ask = ask;
    deps.restart = restart;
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
    config::adopt_packaging_marker(request.marker);
    if (request.limits)
        set_transfer_limits_for_tests(*request.limits);
    auto checker = build_update_checker(request.settings, std::move(request.inputs));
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
