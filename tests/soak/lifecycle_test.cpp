// Faults of the runtime server and of the shell's own end, and many starts and
// closes in a row: the real executable under the X server of the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "soak_support.h"
#include "tests/support/poll.h"

using namespace shelltest;
using namespace soak;

namespace {

constexpr auto start_timeout = 60s;  // two cores, WebKit and other tests in parallel
constexpr auto exit_timeout = 20s;
// What "at once" means for an exit on a loaded machine of two cores.
constexpr auto prompt_exit = 5s;

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string env_of(const nlohmann::json& start, const char* name)
{
    const auto& env = start.at("env");
    return env.contains(name) ? env.at(name).get<std::string>() : std::string("<unset>");
}

class ShellLifecycle : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path tmpdir = tmp.path() / "tmpdir";
    fs::path runtime = make_runtime(tmp.path() / "runtime");
    Record record{tmp.path() / "record.jsonl"};
    std::string marker = new_marker();

    void SetUp() override
    {
        no_core_files();
        fs::create_directories(home);
        fs::create_directories(tmpdir);
    }

    void TearDown() override
    {
        for (const auto& process : marked_processes(marker))
            ::kill(process.pid, SIGKILL);
        record.kill_servers();
        for (const char* run : {"ends", "stays"})
            Record(tmp.path() / ("impostor-" + std::string(run)) / "record.jsonl").kill_servers();
    }

    // The shell in development mode on our fixture, with a temporary directory
    // of its own, so that whatever it leaves there is ours to count.
    Environment env(const std::string& mode = "listen", const Record* into = nullptr)
    {
        Environment e = shell_environment(home);
        e.set("RUNTIME_DIR", runtime.string())
            .set("FIXTURE_MODE", mode)
            .set("FIXTURE_RECORD", (into ? *into : record).file().string())
            .set("TMPDIR", tmpdir.string())
            .set("SOAK_MARK", marker);
        return e;
    }

    // The newest server's first page request, once there is one.
    std::optional<nlohmann::json> page_request(std::size_t servers_before,
                                               std::chrono::milliseconds timeout = start_timeout)
    {
        return test_support::poll_until(timeout, 20ms, [&]() -> std::optional<nlohmann::json> {
            const auto starts = record.events("start");
            if (starts.size() > servers_before) {
                const auto server = starts.back().at("pid");
                for (const auto& request : record.events("request"))
                    if (request.at("pid") == server)
                        return request;
            }
            return std::nullopt;
        });
    }

    // Closes the main window as a person would and expects the process to end
    // with status 0 within `within`.
    void close_and_expect_prompt_exit(Child& shell, const Window& window,
                                      std::chrono::milliseconds within = prompt_exit)
    {
        const auto closed = std::chrono::steady_clock::now();
        close_window(window.id);
        EXPECT_EQ(shell.wait_exit(exit_timeout), 0) << shell.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - closed, within);
    }
};

}  // namespace

// The one test here that waits out the readiness timeout; both servers are
// waited for at the same time.
TEST_F(ShellLifecycle, a_server_that_ends_or_crashes_before_listening_still_gets_its_window_after_the_wait)
{
    struct Case {
        const char* mode;
        std::unique_ptr<Record> record;
        std::unique_ptr<Child> shell;
        std::optional<Window> window;
        std::chrono::steady_clock::duration waited{};
    };
    std::vector<Case> cases;
    for (const char* mode : {"exit-at-start", "abort-at-start"})
        cases.push_back(
            {.mode = mode, .record = std::make_unique<Record>(tmp.path() / (std::string(mode) + ".jsonl"))});
    const auto started = std::chrono::steady_clock::now();
    for (auto& c : cases)
        c.shell = std::make_unique<Child>(start_shell(shell_executable(), env(c.mode, c.record.get()), tmp.path()));

    const auto deadline = started + 90s;
    for (bool pending = true; pending && std::chrono::steady_clock::now() < deadline;) {
        pending = false;
        for (auto& c : cases) {
            if (c.window)
                continue;
            if ((c.window = wait_window(c.shell->pid(), 0ms)))
                c.waited = std::chrono::steady_clock::now() - started;
            else
                pending = true;
        }
        std::this_thread::sleep_for(50ms);
    }

    for (auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(c.window) << c.shell->stderr_text();
        EXPECT_GE(c.waited, 29500ms);
        const auto starts = c.record->events("start");
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_TRUE(c.record->events("listening").empty());
        EXPECT_TRUE(process_gone(starts[0].at("pid").get<pid_t>()));

        const std::string port = env_of(starts[0], "PORT");
        const std::string text = c.shell->stderr_text();
        EXPECT_EQ(count(text, "[shell] server did not become ready on port " + port + "\n"), 1u) << text;
        EXPECT_EQ(count(text, "[shell]"), 1u) << text;
    }
    // The window is a live one: closing it ends the shell at once.
    for (auto& c : cases) {
        SCOPED_TRACE(c.mode);
        close_and_expect_prompt_exit(*c.shell, *c.window);
    }
}

TEST_F(ShellLifecycle, a_server_that_crashes_later_leaves_the_shell_running_and_closing_still_exits_at_once)
{
    Child shell = start_shell(shell_executable(), env("crash-later"), tmp.path());
    ASSERT_TRUE(page_request(0)) << shell.stderr_text();
    auto window = wait_window(shell.pid(), start_timeout);
    ASSERT_TRUE(window);
    const pid_t server = record.events("start").at(0).at("pid").get<pid_t>();
    ASSERT_TRUE(record.wait_for("crash", 10s));
    ASSERT_TRUE(wait_gone(server, 5s));

    // Nothing in the shell watches the server: it keeps its window and says nothing.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(shell.wait_exit(0ms));
    auto still = wait_window(shell.pid(), 0ms);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->id, window->id);
    EXPECT_EQ(record.events("start").size(), 1u) << "the shell never restarts the server";
    EXPECT_EQ(shell.stderr_text().find("[shell]"), std::string::npos) << shell.stderr_text();

    close_and_expect_prompt_exit(shell, *still);
}

// Handing the server a port number that was free a moment ago leaves a window
// in which another process can bind it first. The shell finds out before it
// opens the page: the port is not held by the process it started, so the page
// URL, and with it the token, is never sent, and the start ends.
TEST_F(ShellLifecycle, a_port_taken_before_the_server_binds_it_ends_the_start_with_101_and_sends_no_token)
{
    // The impostor runs as nobody when we are root: it needs to reach its script.
    ::chmod(tmp.path().c_str(), 0711);
    // The server that lost the race ends by itself, or stays (as one that
    // retries would) and is ended by the shell.
    for (const bool server_stays : {false, true}) {
        SCOPED_TRACE(server_stays ? "the server stays after losing" : "the server ends after losing");
        const std::string run = server_stays ? "stays" : "ends";
        const fs::path impostor_dir = tmp.path() / ("impostor-" + run);
        fs::create_directories(impostor_dir);
        ::chmod(impostor_dir.c_str(), 0777);
        Record impostor(impostor_dir / "record.jsonl");
        Record server_record(tmp.path() / ("record-" + run + ".jsonl"));

        Child shell = start_shell(shell_executable(),
                                  env("squatted", &server_record)
                                      .set("FIXTURE_IMPOSTOR_RECORD", impostor.file().string())
                                      .set("FIXTURE_STAY_AFTER_LOSS", server_stays ? "1" : "0")
                                      .set("FIXTURE_LIFETIME_MS", "120000"),
                                  tmp.path());
        const auto status = shell.wait_exit(start_timeout);
        const std::string text = shell.stderr_text();
        const auto starts = server_record.events("start");
        ASSERT_EQ(starts.size(), 1u) << text;
        const std::string port = env_of(starts[0], "PORT");
        const std::string token = env_of(starts[0], "AUTH_TOKEN");
        ASSERT_EQ(token.size(), 36u);

        EXPECT_EQ(status, 101) << text;
        EXPECT_EQ(count(text, "[shell] port " + port + " is held by another process"), 1u) << text;
        EXPECT_EQ(count(text, "[shell]"), 1u) << text;
        EXPECT_EQ(text.find(token), std::string::npos) << "the token is never printed";

        // The impostor did win the port and was connected to, but got no request.
        const auto impostor_start = impostor.events("start");
        ASSERT_EQ(impostor_start.size(), 1u);
        EXPECT_EQ(env_of(impostor_start[0], "AUTH_TOKEN"), "<unset>") << "the impostor was told nothing but the port";
        if (::getuid() == 0) {
            EXPECT_EQ(impostor_start[0].at("uid"), 65534) << "another user's process";
        }
        EXPECT_EQ(env_of(impostor_start[0], "PORT"), port);
        EXPECT_TRUE(impostor.events("request").empty()) << "no page request, so no token, reached the impostor";
        auto lost = server_record.wait_for("bind-failed", 10s);
        ASSERT_TRUE(lost);
        EXPECT_EQ(lost->at("code"), "EADDRINUSE");

        // No window was shown, and nothing of this shell is left: the server is
        // gone (killed by the shell when it stayed) and WebKit's helpers end.
        EXPECT_FALSE(wait_window(shell.pid(), 0ms));
        EXPECT_TRUE(wait_gone(starts[0].at("pid").get<pid_t>(), 2s)) << "the server outlived the shell";
        const auto left = wait_marked_gone(marker, 10s);
        EXPECT_TRUE(left.empty()) << "left behind: " << describe(by_name(left));
        impostor.kill_servers();
        server_record.kill_servers();
    }
}

TEST_F(ShellLifecycle, a_shell_killed_with_sigkill_leaves_a_server_that_ends_by_itself_within_2_s)
{
    // Our fixture, and the stand-in runtime server that ships.
    const fs::path real_runtime = make_runtime(tmp.path() / "real-runtime", runtime_server_script());
    for (const bool real : {false, true}) {
        SCOPED_TRACE(real ? "stand-in runtime server" : "fixture server");
        const std::string run_marker = new_marker();
        Environment e = env().set("SOAK_MARK", run_marker);
        if (real)
            e.set("RUNTIME_DIR", real_runtime.string());
        const std::size_t before = record.events("start").size();
        Child shell = start_shell(shell_executable(), e, tmp.path());
        if (!real) {
            ASSERT_TRUE(page_request(before)) << shell.stderr_text();
        }
        ASSERT_TRUE(wait_window(shell.pid(), start_timeout)) << shell.stderr_text();

        // The server: the one marked process that runs Node.js.
        std::vector<pid_t> servers;
        const auto found_by = std::chrono::steady_clock::now() + 10s;
        while (servers.empty() && std::chrono::steady_clock::now() < found_by) {
            for (const auto& process : marked_processes(run_marker))
                if (process.name == "node" || process.name.starts_with("MainThread"))
                    servers.push_back(process.pid);
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(servers.size(), 1u) << describe(by_name(marked_processes(run_marker)));

        ::kill(shell.pid(), SIGKILL);
        const auto killed = std::chrono::steady_clock::now();
        EXPECT_EQ(shell.wait_exit(exit_timeout), 128 + SIGKILL);
        EXPECT_TRUE(wait_gone(servers[0], 2s)) << "the server outlived the shell by 2 s";
        std::cout
            << (real ? "[ stand-in ] " : "[ fixture  ] ") << "server gone "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()
            << " ms after SIGKILL of the shell\n";
        if (!real) {
            EXPECT_TRUE(record.wait_for("stdin-eof", 1s)) << "ended by end-of-file on its standard input";
        }

        // WebKit's helpers notice too, once their connection is gone.
        const auto left = wait_marked_gone(run_marker, 10s);
        EXPECT_TRUE(left.empty()) << "left behind: " << describe(by_name(left));
    }
}

TEST_F(ShellLifecycle, start_close_cycles_leave_no_server_webkit_process_or_temporary_directory)
{
    int cycles = 20;
    if (const char* text = std::getenv("TALLYVOX_SOAK_CYCLES"))
        cycles = std::max(1, std::atoi(text));

    const auto marked_before = by_name(marked_processes(marker));
    const std::size_t tmp_before = entry_count(tmpdir);
    const std::size_t system_tmp_before = entry_count("/tmp");
    const int web_before = count_named("WebKitWebProcess"), network_before = count_named("WebKitNetworkProcess");

    const auto began = std::chrono::steady_clock::now();
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle + 1));
        const std::size_t before = record.events("start").size();
        Child shell = start_shell(shell_executable(), env(), tmp.path());
        ASSERT_TRUE(page_request(before)) << shell.stderr_text();
        auto window = wait_window(shell.pid(), start_timeout);
        ASSERT_TRUE(window) << shell.stderr_text();
        const pid_t server = record.events("start").back().at("pid").get<pid_t>();
        close_window(window->id);
        ASSERT_EQ(shell.wait_exit(exit_timeout), 0) << shell.stderr_text();
        ASSERT_TRUE(wait_gone(server, 2s)) << "server " << server << " outlived its shell";
    }
    const auto took = std::chrono::steady_clock::now() - began;

    // WebKit's helpers end on their own once their shell is gone; give them the time.
    const auto left = wait_marked_gone(marker, 10s);
    const std::size_t tmp_after = entry_count(tmpdir);
    const std::size_t system_tmp_after = entry_count("/tmp");
    const int web_after = count_named("WebKitWebProcess"), network_after = count_named("WebKitNetworkProcess");

    std::cout << "[   soak   ] " << cycles << " cycles in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
              << "[   soak   ] processes of these shells: before " << describe(marked_before) << "; after "
              << describe(by_name(left)) << "\n"
              << "[   soak   ] entries in the shells' TMPDIR: before " << tmp_before << ", after " << tmp_after << "\n"
              << "[   soak   ] machine-wide (other tests included): WebKitWebProcess " << web_before << " -> "
              << web_after << ", WebKitNetworkProcess " << network_before << " -> " << network_after
              << ", /tmp entries " << system_tmp_before << " -> " << system_tmp_after << "\n";
    EXPECT_TRUE(left.empty()) << "left behind: " << describe(by_name(left));
    EXPECT_EQ(tmp_after, tmp_before);
    for (const auto& event : record.events("start"))
        EXPECT_TRUE(process_gone(event.at("pid").get<pid_t>()));
}
