#include "shell/setup.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/url.h"
#include "platform/app.h"
#include "platform/startup_marks.h"
#include "shell/launch.h"
#include "shell/port_owner.h"
#include "shell/sidecar.h"
#include "shell/update_task.h"

namespace shell {

namespace {

// Killed, not asked: the server gets no chance to linger, and we do not wait
// for it. A server that already ended makes kill fail; that is fine.
//
// The whole process group goes: the server leads one of its own, so that
// whatever it started and kept in it (a development NODE_BIN that runs
// Node.js as its child, the tools it runs) ends with it. The group cannot have
// been taken over meanwhile: the server is never reaped before this, so its
// pid, which names the group, stays its own.
void kill_server(platform::App& app)
{
    Sidecar* sidecar = app.state<Sidecar>();
    if (!sidecar)
        return;
    if (auto process = sidecar->take_process())
        ::kill(-process->pid, SIGKILL);
}

// The page URL carries the access token, so it may only go to the server we
// started. Something that accepts connections on the port and is not that
// server bound it first: the start ends here, before the token leaves.
void refuse_a_port_held_by_another_process(platform::App& app, std::uint16_t port, pid_t server, bool ready)
{
    auto owner = port_owner(port, server);
    if (owner && (*owner == PortOwner::Server || (*owner == PortOwner::Nobody && !ready)))
        return;
    std::cerr << port_refusal_line(port, owner) << std::endl;
    // Here we do wait for it: the start ends with nothing of ours left.
    kill_server(app);
    ::waitpid(server, nullptr, 0);
    // A start-up failure, converted here like the set-up hook's others; the
    // window shell's own wording of those would not begin with our prefix.
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace

using namespace std::chrono_literals;

// How long the prewarmed web view is given before the readiness wait.
constexpr auto webkit_head_start = 40ms;

std::expected<void, std::string> setup(platform::App& app)
{
    // The server first: Node.js needs about as long to listen as GTK and
    // WebKit need for their own set-up, so that set-up comes after the spawn
    // and runs while the server starts.
    auto server = launch_server(app);
    if (!server)
        return std::unexpected(server.error());

    // GTK, WebKit's context, the web view and WebKit's processes, set up
    // while the server starts anyway: the first readiness attempt then mostly
    // finds the server listening. This makes no window.
    if (auto warm = platform::prewarm_webview(app, main_window_label); !warm) {
        // Without a display nothing can be shown: the server started for
        // nothing must not outlive us.
        kill_server(app);
        return std::unexpected(warm.error());
    }

    // WebKit's processes finish their start through the event loop, and a
    // page loaded while the loop has not yet served them waits longer: the
    // loop runs for a head start first (less if the web process is up
    // sooner). Under Xvfb that made the page request 13 ms sooner than
    // loading at once (and 5 ms sooner with 20 ms, 1 ms with 60 ms), and it
    // leaves the server more time to listen before the first readiness
    // attempt, whose next one would come a whole poll interval later.
    platform::await_prewarmed_webview(app, main_window_label, webkit_head_start);
    // WebKit's processes finish their start through the event loop, which
    // therefore runs while the readiness attempts are made on a thread of
    // their own; the page is loaded the moment one is accepted.
    const bool ready =
        platform::serve_loop_while(app, [port = server->port] { return wait_ready(port, readiness_timeout); });
    if (ready)
        platform::mark_startup("server-ready");
    else
        std::cerr << "[shell] server did not become ready on port " << server->port << std::endl;
    refuse_a_port_held_by_another_process(app, server->port, server->pid, ready);

    const std::string url_text = "http://127.0.0.1:" + std::to_string(server->port) + "/?token=" + server->token;
    auto url = base::Url::parse(url_text);
    if (!url)
        return std::unexpected("invalid main window URL: " + url.error().message);

    auto window = platform::WindowBuilder(app, main_window_label, url->href())
                      .title(app.context().package_info.name)
                      .inner_size(main_window_width, main_window_height)
                      .build();
    if (!window)
        return std::unexpected(window.error());
    platform::mark_startup("window");

    start_update_task(app);
    return {};
}

void on_run_event(platform::App& app, const platform::RunEvent& event)
{
    if (event.kind == platform::RunEvent::Kind::Exit)
        kill_server(app);
}

}  // namespace shell
