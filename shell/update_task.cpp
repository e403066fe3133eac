#include "shell/update_task.h"

#include <unistd.h>

#include <string>

#include "base/environment.h"
#include "platform/app.h"
#include "platform/dialog_service.h"
#include "platform/process_service.h"
#include "shell/updater_service.h"
#include "update/task.h"

namespace shell {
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
void wire_diagnostic_log(update::UpdateTaskDeps& deps)
{
    if (!update::update_log_requested(base::env_value("TALLYVOX_LOG")))
        return;
    deps.log = log_update_line;
    // The installer's own records too (which pkexec or sudo run did it, which
    // temporary locations were passed over); none of them carries a password.
    deps.install = [](const update::OfferedUpdate& offered, std::span<const std::uint8_t> bytes) {
        return update::install_package(
            offered, bytes, {.log = [](update::InstallLogLevel level, std::string_view text) {
                log_update_line(
                    std::string(level == update::InstallLogLevel::Warning ? "installer warning: " : "installer: ") +
                    std::string(text));
            }});
    };
}

void run(platform::App app)
{
    // Both services are registered before the application is built; without
    // them there is nothing to check with or nobody to ask.
    const auto* updater = app.service<UpdaterService>();
    auto* dialogs = app.service<platform::DialogService>();
    if (!updater || !updater->settings() || !dialogs)
        return;

    update::CheckerInputs inputs = checker_inputs(app);
    inputs.on_before_exit = [app]() mutable { app.cleanup_before_exit(); };

    update::UpdateTaskDeps deps;
    deps.ask = [dialogs](std::string_view title, std::string_view text, std::string_view ok, std::string_view cancel) {
        return dialogs->ask(std::string(title), std::string(text), std::string(ok), std::string(cancel));
    };
    deps.restart = [app]() mutable { platform::ProcessService::restart(app); };
    wire_diagnostic_log(deps);

    // Where the task ended is nobody's business: the next start checks again.
    (void)update::run_update_task(*updater->settings(), std::move(inputs), deps);
}

}  // namespace

void start_update_task(platform::App app)
{
    platform::tasks::spawn([app = std::move(app)]() { run(app); });
}

}  // namespace shell
