#include "shell/update_task.h"

#include "platform/app.h"

namespace shell {

void start_update_task(platform::App app)
{
    platform::tasks::spawn([app]() mutable {
        // Checking the release feed, the prompt, download, verification,
        // installation and restart go here. Every update error is dropped.
        (void)app;
    });
}

}  // namespace shell
