// The process entry: assembles the window shell with its plug-in services and
// the set-up hook, builds the application context on its own thread, and hands
// the main thread to the event loop for the rest of the process's life.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "platform/app.h"
#include "platform/dialog_service.h"
#include "platform/process_service.h"
#include "shell/context_thread.h"
#include "shell/setup.h"
#include "shell/updater_service.h"

namespace {

// Start-up failures end here, and only here or in the window shell's run.
[[noreturn]] void fatal(const std::string& message)
{
    std::cerr << message << std::endl;
    std::exit(101);
}

#ifdef TALLYVOX_TEST_UPDATE_ENDPOINT
// Test builds only: the update endpoint replaced after construction, so that
// the tests reach the update service's own check of it without a second
// configuration of the whole tree.
void replace_update_endpoint(config::AppContext& context)
{
    auto& updater = context.config.plugins.at("updater");
    updater["endpoints"] = nlohmann::ordered_json::array({TALLYVOX_TEST_UPDATE_ENDPOINT});
}
#endif

[[noreturn]] void run()
{
    platform::Builder builder;
    builder.plugin(std::make_unique<shell::UpdaterService>());
    builder.plugin(std::make_unique<platform::ProcessService>());
    builder.plugin(std::make_unique<platform::DialogService>());
    builder.setup(shell::setup);

    auto context = shell::create_context();
    if (!context)
        fatal(context.error().message);
#ifdef TALLYVOX_TEST_UPDATE_ENDPOINT
    replace_update_endpoint(*context);
#endif

    auto application = std::move(builder).build(std::move(*context));
    if (!application)
        fatal("error while building the desktop shell: " + application.error());
    application->run(shell::on_run_event);
}

}  // namespace

int main()
{
    run();
}
