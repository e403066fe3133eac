// The process entry: assembles the window shell with its plug-in services and
// the set-up hook, builds the application context on its own thread, and hands
// the main thread to the event loop for the rest of the process's life.
#include <cstdlib>
#ifdef TALLYVOX_TEST_STARTUP_TRACE
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#endif
#include <iostream>
#include <memory>
#include <string>

#include "base/environment.h"
#ifdef TALLYVOX_TEST_UPDATE_DEV_KEY
#include "config/deployment.h"
#endif
#include "platform/app.h"
#include "platform/dialog_service.h"
#include "platform/process_service.h"
#include "platform/startup_marks.h"
#include "shell/context_thread.h"
#include "shell/setup.h"
#include "shell/updater_service.h"
#ifdef TALLYVOX_TEST_UPDATE_ENDPOINT
#include "update/module.h"
#endif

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
// configuration of the whole tree. With TALLYVOX_TEST_UPDATE_DEV_KEY the key
// is the development key too, which the tests sign with, so that they run in
// a tree that carries a team's own key as well.
void replace_update_endpoint(config::AppContext& context)
{
    auto& updater = context.config.plugins.at("updater");
    updater["endpoints"] = nlohmann::ordered_json::array({TALLYVOX_TEST_UPDATE_ENDPOINT});
#ifdef TALLYVOX_TEST_UPDATE_DEV_KEY
    updater["pubkey"] = std::string(config::deployment::dev_update_pubkey);
#endif
    // Windows short enough that a test of a stalled feed or package waits
    // seconds, not the shipped half minute (see update/client.h).
    update::module_transfer_limits = update::TransferLimits{
        .low_speed = {.bytes_per_second = 1024, .window = std::chrono::seconds(3)},
        .feed_deadline = std::chrono::seconds(6),
    };
}
#endif

#ifdef TALLYVOX_TEST_STARTUP_TRACE
// Test builds only: each start-up moment appended as "moment seconds [detail]"
// (wall clock, the clock the runtime server's own records use) to the file
// named by TALLYVOX_STARTUP_TRACE, one write a line.
void trace_startup(std::string_view moment, std::string_view detail)
{
    static const int fd = [] {
        auto file = base::env_path("TALLYVOX_STARTUP_TRACE");
        return file ? ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }();
    if (fd < 0)
        return;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, " %lld.%06ld", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
    std::string line(moment);
    line += stamp;
    if (!detail.empty())
        line.append(" ").append(detail);
    line += '\n';
    (void)!::write(fd, line.data(), line.size());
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
#ifdef TALLYVOX_TEST_STARTUP_TRACE
    platform::observe_startup(trace_startup);
    platform::mark_startup("main");
#endif
    run();
}
