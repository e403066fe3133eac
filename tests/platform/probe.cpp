// A small application on the window shell, one scenario per run, for the
// platform tests to drive from outside. It reports what it sees as lines on
// standard output ("event ready", "html ..."), which the tests compare. Each
// scenario is a row of the table below naming its handlers, which live in the
// file of its kind (probe_*.cpp); an unknown name ends the probe with status 2.
//
//   probe lifecycle         hook, state, local content, window size, exit request
//   probe failing-hook      a set-up hook that fails
//   probe build-error       a service whose on_build fails
//   probe close-window      the last window closed by a WM_DELETE_WINDOW message
//   probe dialog            asks the dialog service; the test answers it
//   probe restart [args]    the process service's restart from a worker thread
//   probe restart-late      restart asked for after the loop has ended
//   probe restart-at-end    restart asked for from a thread once the main thread, after
//                           the loop, is about to end the process with the loop's status
//   probe paths             prints resource_dir and app_data_dir
//   probe start-args ARGS   prints the arguments as the start recorded them
//   probe file-dialog HOW   a file dialog through the service's commands, answered from the keyboard
//   probe color-scheme HOW  follows a stand-in portal (readone, read) or none at all (none)
//   probe load URL          opens URL and reports how the load ended
//   probe wm-delete XID     sends WM_DELETE_WINDOW to a window, as a window manager does
//   probe title URL         opens URL and prints the page's title once it starts with "done:"
//   probe auth URL          opens URL, reports every login request that the window shell
//                           lets through to WebKit ("login asked HOST:PORT", then
//                           cancelled here), and prints the title once it starts with "done:"
//   probe policy URL        opens URL and runs the steps of PROBE_STEPS on it, one by one;
//                           links for the browser are recorded, never opened (unless
//                           PROBE_DEFAULT_BROWSER is set: then they go to the default one)
#include "tests/platform/probe.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "platform/app_state.h"
#include "platform/dialog_service.h"
#include "platform/process_service.h"
#include "tests/support/x11.h"

namespace probe {

void say(const std::string& line)
{
    // One write per line: the relaunched script shares this stream.
    std::string text = line + "\n";
    (void)!write(STDOUT_FILENO, text.data(), text.size());
}

std::string action;
std::thread::id main_id;

int send_wm_delete(unsigned long xid)
{
    try {
        test_support::close_window(xid);
        return 0;
    } catch (const std::runtime_error&) {
        return 2;
    }
}

unsigned long xid_of(GtkWidget* window)
{
    return GDK_WINDOW_XID(gtk_widget_get_window(window));
}

namespace {

int hook_runs = 0;

class FixtureService final : public platform::Service {
public:
    static constexpr std::string_view service_name = "fixture";
    explicit FixtureService(bool fail) : fail_(fail) {}
    std::string_view name() const override { return service_name; }
    std::expected<void, std::string> on_build(const config::AppContext& context) override
    {
        if (fail_)
            return std::unexpected(std::string("settings rejected"));
        say("on_build " + context.identifier());
        return {};
    }
    std::expected<nlohmann::json, std::string> invoke(platform::App&, std::string_view,
                                                      const nlohmann::json& args) override
    {
        return args;
    }

private:
    bool fail_;
};

// Every scenario, by name. A row names at least one handler, and no name is
// listed twice: the table does not build otherwise.
constexpr Scenario scenarios[] = {
    {.name = "lifecycle", .setup = open_lifecycle_window, .ready = lifecycle_ready},
    {.name = "failing-hook", .early = failing_hook},
    {.name = "build-error", .failing_service = true},
    {.name = "close-window", .setup = open_probe_window, .ready = close_window_ready},
    {.name = "dialog", .ready = dialog_ready},
    {.name = "file-dialog", .ready = file_dialog_ready},
    {.name = "restart", .setup = open_probe_window, .ready = restart_ready},
    {.name = "restart-late", .setup = open_probe_window, .ready = restart_late_ready, .exit = restart_late_exit},
    {.name = "restart-at-end", .setup = open_probe_window, .ready = restart_at_end_ready},
    {.name = "paths", .built = print_paths},
    {.name = "wm-delete", .alone = send_wm_delete_to_action},
    {.name = "start-args", .alone = print_start_args},
    {.name = "title", .setup = title_page},
    {.name = "auth", .setup = auth_page},
    {.name = "load", .setup = load_page},
    {.name = "policy", .setup = policy_page},
    {.name = "color-scheme", .before_build = start_portal, .early = watch_color_scheme, .built = report_build_wait},
};

consteval bool every_row_names_a_handler()
{
    for (std::size_t i = 0; i < std::size(scenarios); ++i) {
        const Scenario& s = scenarios[i];
        if (s.name.empty() ||
            !(s.alone || s.before_build || s.failing_service || s.early || s.setup || s.built || s.ready || s.exit))
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (scenarios[j].name == s.name)
                return false;
    }
    return true;
}
static_assert(every_row_names_a_handler());

const Scenario* scenario = nullptr;  // this run's

std::expected<void, std::string> hook(platform::App& app)
{
    ++hook_runs;
    say("hook main_thread=" + std::to_string(std::this_thread::get_id() == main_id) +
        " runs=" + std::to_string(hook_runs));
    if (scenario->early)
        if (auto early = scenario->early(app); !early)
            return early;

    app.manage<int>(42);
    app.manage<std::string>(std::string("managed text"));
    app.manage<int>(7);  // the first value of a type stays

    if (scenario->setup)
        return scenario->setup(app);
    return {};
}

void on_event(platform::App& app, const platform::RunEvent& event)
{
    const bool main = std::this_thread::get_id() == main_id;
    switch (event.kind) {
    case platform::RunEvent::Kind::Ready: {
        say("event ready main_thread=" + std::to_string(main));
        auto* number = app.state<int>();
        auto* text = app.state<std::string>();
        say("state int=" + (number ? std::to_string(*number) : "none") + " string=" + (text ? *text : "none") +
            " double=" + (app.state<double>() ? "some" : "none"));
        say(std::string("service fixture=") + (app.service<FixtureService>() ? "found" : "missing") +
            " dialog=" + (app.service_by_name("dialog") ? "found" : "missing") +
            " nosuch=" + (app.service_by_name("nosuch") ? "found" : "missing"));
        if (scenario->ready)
            scenario->ready(app);
        break;
    }
    case platform::RunEvent::Kind::ExitRequested:
        say("event exit-requested " + std::to_string(event.exit_code) + " main_thread=" + std::to_string(main));
        break;
    case platform::RunEvent::Kind::Exit:
        say("event exit main_thread=" + std::to_string(main));
        if (scenario->exit)
            scenario->exit(app);
        break;
    }
}

int run(std::string_view name)
{
    auto found =
        std::find_if(std::begin(scenarios), std::end(scenarios), [&](const Scenario& row) { return row.name == name; });
    if (found == std::end(scenarios)) {
        say("unknown scenario " + std::string(name));
        return 2;
    }
    scenario = found;
    if (scenario->alone)
        return scenario->alone();
    if (scenario->before_build)
        scenario->before_build();

    const auto before_build = std::chrono::steady_clock::now();
    platform::Builder builder;
    builder.plugin(std::make_unique<FixtureService>(scenario->failing_service));
    builder.plugin(std::make_unique<platform::ProcessService>());
    builder.plugin(std::make_unique<platform::DialogService>());
    builder.setup(hook);
    auto application = std::move(builder).build(config::make_context());
    if (!application) {
        say("build failed: " + application.error());
        return 3;
    }
    if (scenario->built) {
        auto app = application->handle();
        if (auto status = scenario->built(app, std::chrono::steady_clock::now() - before_build))
            return *status;
    }
    application->run(on_event);
}

}  // namespace
}  // namespace probe

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    if (argc > 2)
        probe::action = argv[2];
    probe::main_id = std::this_thread::get_id();
    return probe::run(argv[1]);
}
