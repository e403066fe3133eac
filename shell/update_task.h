// The background update task, started once per process after the main window.
#pragma once

namespace platform {
class App;
}

namespace shell {

// Spawns the update task on the asynchronous task runtime and returns at once;
// nobody waits for it, and an exit of the application simply abandons it.
void start_update_task(platform::App app);

}  // namespace shell
