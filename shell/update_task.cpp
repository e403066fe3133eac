#include "shell/update_task.h"

#include <string>

#include "platform/app.h"
#include "platform/dialog_service.h"
#include "platform/process_service.h"
#include "shell/update_module.h"
#include "shell/updater_service.h"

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

    // Loaded here, on the task's worker, so that the start never waits for
    // the update machinery's libraries. Without it the task simply ends, as
    // after any other update failure.
    auto module = load_update_module(app);
    if (!module)
        return;

    update::ModuleRequest request = update_module_request(app, *updater->settings());
    request.inputs.installation.on_before_exit = [app]() mutable { app.cleanup_before_exit(); };
    const update::AskUser ask = [dialogs](std::string_view title, std::string_view text, std::string_view ok,
                                          std::string_view cancel) {
        return dialogs->ask(std::string(title), std::string(text), std::string(ok), std::string(cancel));
    };
    const std::function<void()> restart = [app]() mutable { platform::ProcessService::restart(app); };

    // Where the task ended is nobody's business: the next start checks again.
    (void)(*module)->run_task(std::move(request), ask, restart);
}

}  // namespace

void start_update_task(platform::App app)
{
    platform::tasks::spawn([app = std::move(app)]() { run(app); });
}

}  // namespace shell
