#include "shell/update_task.h"

#include <string>

#include "platform/app.h"
#include "platform/dialog_service.h"
#include "platform/process_service.h"
#include "shell/updater_service.h"
#include "update/task.h"

namespace shell {
namespace {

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

    // Where the task ended is nobody's business: the next start checks again.
    (void)update::run_update_task(*updater->settings(), std::move(inputs), deps);
}

}  // namespace

void start_update_task(platform::App app)
{
    platform::tasks::spawn([app = std::move(app)]() { run(app); });
}

}  // namespace shell
