// The entry point of the update module: the update task and the check, run
// with the executable's packaging marker in place of the module's own.
#include <unistd.h>

#include <string>

#include "base/environment.h"
#include "update/install.h"
#include "update/module.h"
#include "update/task.h"

namespace update {
namespace {

// The opt-in diagnostic log (TALLYVOX_LOG=update): one line to standard
// error, written at once so that lines of other threads do not cut into it.
void log_update_line(std::string_view text)
{
    std::string line = "[shell] update: ";
    line += text;
    line += '\n';
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Off by default: a normal start says nothing of its update check.
void wire_diagnostic_log(UpdateTaskDeps& deps)
{
    if (!update_log_requested(base::env_value("TALLYVOX_LOG")))
        return;
    deps.log = log_update_line;
    // The installer's own records too (which pkexec or sudo run did it, which
    // temporary locations were passed over); none of them carries a password.
    deps.install = [](const OfferedUpdate& offered, std::span<const std::uint8_t> bytes) {
        return install_package(
            offered, bytes, {.log = [](InstallLogLevel level, std::string_view text) {
                log_update_line(std::string(level == InstallLogLevel::Warning ? "installer warning: " : "installer: ") +
                                std::string(text));
            }});
    };
}

// The module's copy of the marker is the one it was built with; what this
// installation is (and so how its updates install) is the executable's,
// whose marker the packaging step rewrote. Every default that reads the
// marker reads that from here on, and the installation's kind, by which the
// checker's platform keys, the download and the installer all go, is taken
// from it once.
void adopt_executable_marker(ModuleRequest& request)
{
    config::adopt_packaging_marker(request.marker);
    request.inputs.installation.kind = config::packaging_kind_of(request.marker);
}

UpdateTaskEnd run_task(ModuleRequest request, const AskUser& ask, const std::function<void()>& restart)
{
    adopt_executable_marker(request);
    if (request.limits)
        set_transfer_limits_for_tests(*request.limits);
    UpdateTaskDeps deps;
    deps.ask = ask;
    deps.restart = restart;
    wire_diagnostic_log(deps);
    return run_update_task(request.settings, std::move(request.inputs), deps);
}

Result<std::optional<OfferedUpdate>> check_once(ModuleRequest request)
{
    adopt_executable_marker(request);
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
