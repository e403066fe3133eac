// The real executable under the X server of the test run, against a fixture
// server that records what it was given.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"

using namespace shelltest;

namespace {

constexpr auto start_timeout = 60s;  // two cores, WebKit and other tests in parallel
constexpr auto exit_timeout = 20s;

// A fresh fixture object is made for each test, so the home, record and runtime directories of one
// test are not seen by another. Tests hold their shells as locals of the test body, which are
// dropped before TearDown runs; the temporary directory goes last, with the fixture itself.
class ShellRun : public ::testing::Test {
protected:
    // Has to stay the first member: members are initialised in order of declaration, and both
    // `home` and `record` take their paths from it.
    TempDir tmp;
    fs::path home = tmp.path() / "home";
    Record record{tmp.path() / "record.jsonl"};

    // Leaves RUNTIME_DIR unset, which is what the installed-mode tests need; dev_env() adds it.
    // The two FIXTURE_ variables reach the fixture server because the shell passes its own
    // environment on. The result is a new object on each call, so a test can change it without
    // affecting a later call.
    Environment env(const std::string& mode = "listen")
    {
        Environment e = shell_environment(home);
        e.set("FIXTURE_RECORD", record.file().string()).set("FIXTURE_MODE", mode);
        return e;
    }
    Environment dev_env(const std::string& mode = "listen")
    {
        const fs::path runtime = tmp.path() / "runtime";
        // The directory is made once per test, so loops over rows can call this for each shell
        // they start.
        if (!fs::exists(runtime))
            make_dev_runtime(runtime);
        return env(mode).set("RUNTIME_DIR", runtime.string());
    }

    // The first server's start record, once the server has started.
    nlohmann::json server_start(Child& shell)
    {
        // A missing server is reported with ADD_FAILURE because gtest's ASSERT macros cannot be
        // used in a function that returns a value. The caller then gets an empty object, and its
        // next `at(...)` throws, which gtest reports too. As the first record is the one returned,
        // a test that starts shells one after another removes the record file in between.
        auto start = record.wait_for("start", start_timeout);
        if (!start)
            ADD_FAILURE() << "no server started; shell stderr:\n" << shell.stderr_text();
        return start.value_or(nlohmann::json::object());
    }

    // Runs also when an ASSERT leaves the test body early. The record file is still there at this
    // point, and it is needed: it is what names the servers to end.
    void TearDown() override { record.kill_servers(); }
};

// Gives "<unset>" for a variable the server did not receive, so that a missing variable and an
// empty one stay different in comparisons. Throws if the record has no "env", as with the empty
// object from server_start().
std::string env_of(const nlohmann::json& start, const char* name)
{
    const auto& env = start.at("env");
    return env.contains(name) ? env.at(name).get<std::string>() : std::string("<unset>");
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // The search goes on one character after the last match, not after its end, so overlapping
    // matches count: "aa" is found twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The children of this process, from /proc.
std::vector<pid_t> own_children()
{
    std::vector<pid_t> found;
    // A process can end between the listing and the look-up. parent_of() then has no parent to
    // give, and an empty optional compares unequal to any pid, so such a process is passed over.
    for (pid_t pid : test_support::all_pids())
        if (test_support::parent_of(pid) == ::getpid())
            found.push_back(pid);
    return found;
}

}  // namespace

TEST_F(ShellRun, serves_the_page_with_the_servers_port_and_token_in_an_820_by_640_window)
{
    const fs::path runtime = make_dev_runtime(tmp.path() / "runtime");
    Child shell = start_shell(shell_executable(), env().set("RUNTIME_DIR", runtime.string()), tmp.path());

    auto request = record.wait_for("request", start_timeout);
    ASSERT_TRUE(request) << shell.stderr_text();
    // The page can be requested only from a server that has started, so after the wait above the
    // start record is already in the file and `at(0)` finds it.
    auto start = record.events("start").at(0);

    // The test does not choose the port or the token. It reads what the server was given and
    // checks that the page was asked for with the same values.
    const std::string port = env_of(start, "PORT");
    const std::string token = env_of(start, "AUTH_TOKEN");
    EXPECT_EQ(request->at("headers").at("host"), "127.0.0.1:" + port);
    EXPECT_EQ(request->at("url"), "/?token=" + token);
    // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << token;
    EXPECT_EQ(env_of(start, "SHELL_MANAGED"), "1");
    EXPECT_EQ(env_of(start, "APP_DATA"), (home / ".local/share/quillmoor.tallyvox/data").string());
    EXPECT_FALSE(start.at("appDataExisted").get<bool>()) << "the shell must not create it";
    EXPECT_EQ(start.at("cwd"), runtime.string());
    // The script path is relative, so it resolves only because the working directory checked above
    // is the runtime directory.
    EXPECT_EQ(start.at("argv"), nlohmann::json::array({"dist/server.mjs"}));
    EXPECT_TRUE(start.at("stdinIsPipe").get<bool>());

    auto window = wait_window(shell.pid(), start_timeout);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->width, 820);
    EXPECT_EQ(window->height, 640);
    EXPECT_EQ(window->title, "Tallyvox");
    EXPECT_EQ(window->wm_class_name, "quillmoor.tallyvox");

    // The pipe is held open: the server has not seen end-of-file.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(record.events("stdin-eof").empty());
    // The window opened because the server answered and not because the wait for it ran out, which
    // would have left this message.
    EXPECT_EQ(shell.stderr_text().find("did not become ready"), std::string::npos);
}

TEST_F(ShellRun, closing_the_main_window_ends_the_process_and_kills_the_server_at_once)
{
    // This server ignores end-of-file and polite signals: only SIGKILL ends it.
    Child shell = start_shell(shell_executable(), dev_env("stubborn"), tmp.path());
    // Closing before the page was served could hit a shell that is still starting. The request
    // also guarantees the start record from which the server's pid is read below.
    ASSERT_TRUE(record.wait_for("request", start_timeout)) << shell.stderr_text();
    auto window = wait_window(shell.pid(), start_timeout);
    ASSERT_TRUE(window);
    const pid_t server = record.events("start").at(0).at("pid").get<pid_t>();

    close_window(window->id);
    EXPECT_EQ(shell.wait_exit(exit_timeout), 0) << shell.stderr_text();

    // The server's end may become visible slightly after the shell's exit, so this polls every 5
    // ms, for 2 s at most, instead of looking once.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!process_gone(server) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(process_gone(server));
    // SIGKILL cannot be caught, so a killed server records nothing. A "signal" record would mean
    // that a signal it can handle came first, an "exit" record that it left on its own.
    EXPECT_TRUE(record.events("signal").empty()) << "the server was asked, not killed";
    EXPECT_TRUE(record.events("exit").empty()) << "the server ended by itself";
}

TEST_F(ShellRun, a_server_that_died_earlier_does_not_disturb_the_exit)
{
    Child shell = start_shell(shell_executable(), dev_env("die"), tmp.path());
    auto window = wait_window(shell.pid(), start_timeout);
    ASSERT_TRUE(window) << shell.stderr_text();
    ASSERT_TRUE(record.wait_for("exit", start_timeout));
    // The server writes its exit record while it is still running, so it gets a moment to really
    // end before the window is closed.
    std::this_thread::sleep_for(100ms);

    close_window(window->id);
    EXPECT_EQ(shell.wait_exit(exit_timeout), 0);
    // Having no live server left to kill at the exit is not worth a message: the shell must not
    // print a line of its own about it.
    EXPECT_EQ(shell.stderr_text().find("[shell]"), std::string::npos) << shell.stderr_text();
}

TEST_F(ShellRun, two_shells_run_their_own_servers_with_one_data_directory)
{
    Environment both = dev_env();
    Child first = start_shell(shell_executable(), both, tmp.path());
    Child second = start_shell(shell_executable(), both, tmp.path());

    // wait_for() is satisfied by one record, and two are needed here, so the record is polled
    // until both shells have loaded their page.
    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    while (record.events("request").size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    auto starts = record.events("start");
    ASSERT_EQ(starts.size(), 2u) << first.stderr_text() << second.stderr_text();
    ASSERT_EQ(record.events("request").size(), 2u);

    // Both servers write to one record file and their order there is not known, so the checks
    // compare the two starts with each other and not with a particular shell.
    EXPECT_NE(env_of(starts[0], "AUTH_TOKEN"), env_of(starts[1], "AUTH_TOKEN"));
    EXPECT_NE(env_of(starts[0], "PORT"), env_of(starts[1], "PORT"));
    EXPECT_EQ(env_of(starts[0], "APP_DATA"), env_of(starts[1], "APP_DATA"));
    // Neither start was handed over to the other: both have their window.
    EXPECT_TRUE(wait_window(first.pid(), start_timeout));
    EXPECT_TRUE(wait_window(second.pid(), start_timeout));
}

TEST_F(ShellRun, development_mode_takes_tools_from_the_environment_or_the_defaults)
{
    const fs::path build_resources = shell_executable().parent_path() / "resources";
    {
        Child shell = start_shell(shell_executable(), dev_env(), tmp.path());
        auto start = server_start(shell);
        EXPECT_EQ(start.at("execPath"), fs::canonical(node_executable()).string());
        // The shell uses its default Node.js without telling the server about it: NODE_BIN is in
        // the server's environment only if it was in the shell's.
        EXPECT_EQ(env_of(start, "NODE_BIN"), "<unset>");
        EXPECT_EQ(env_of(start, "WHISPER_BIN"), "whisper-cli");
        EXPECT_EQ(env_of(start, "FFMPEG_BIN"), "ffmpeg");
        // From the installation's resources folder, not from RUNTIME_DIR.
        EXPECT_EQ(env_of(start, "AUDIO_CAPTURE_BIN"),
                  (fs::canonical(build_resources.parent_path()) / "resources/bin/audio-capture").string());
    }
    // The first shell was dropped at the end of the block; its server may still be running. The
    // order matters: kill_servers() needs the record file to know the servers, and the file has to
    // go before the next start, or server_start() would return the old record.
    record.kill_servers();
    fs::remove(record.file());

    const fs::path wrapper = tmp.path() / "node-wrapper";
    {
        // The block closes the stream before the script is run. Until then the text may sit in the
        // buffer, and Linux refuses to execute a file that is open for writing (ETXTBSY).
        // WRAPPED_NODE is the mark that shows below that the server came through this script.
        std::ofstream out(wrapper);
        out << "#!/bin/sh\nexport WRAPPED_NODE=1\nexec '" << node_executable().string() << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    Child shell = start_shell(shell_executable(),
                              dev_env()
                                  .set("NODE_BIN", wrapper.string())
                                  .set("WHISPER_BIN", "/opt/dev/whisper")
                                  .set("FFMPEG_BIN", "/opt/dev/ffmpeg")
                                  .set("AUDIO_CAPTURE_BIN", "/opt/dev/capture"),
                              tmp.path());
    auto start = server_start(shell);
    EXPECT_EQ(env_of(start, "WRAPPED_NODE"), "1");
    EXPECT_EQ(env_of(start, "NODE_BIN"), wrapper.string());
    EXPECT_EQ(env_of(start, "WHISPER_BIN"), "/opt/dev/whisper");
    EXPECT_EQ(env_of(start, "FFMPEG_BIN"), "/opt/dev/ffmpeg");
    EXPECT_EQ(env_of(start, "AUDIO_CAPTURE_BIN"), "/opt/dev/capture");
}

TEST_F(ShellRun, an_empty_runtime_dir_fails_to_spawn_the_server)
{
    Child shell = start_shell(shell_executable(), env().set("RUNTIME_DIR", ""), tmp.path());
    EXPECT_EQ(shell.wait_exit(exit_timeout), 101);
    EXPECT_NE(shell.stderr_text().find("failed to spawn desktop-runtime server"), std::string::npos)
        << shell.stderr_text();
    // Asked without a kind, events() returns records of all kinds, so this says that no fixture
    // server ran at all.
    EXPECT_TRUE(record.events().empty());
}

TEST_F(ShellRun, a_runtime_dir_that_is_not_text_selects_installed_mode)
{
    const fs::path prefix = make_installed_prefix(tmp.path() / "prefix");
    // The bytes FF and FE never occur in UTF-8. The variable is set, yet the shell must act as if
    // it were not: the server runs in the prefix, and its script is "server.mjs" where development
    // mode has "dist/server.mjs".
    Child shell = start_shell(prefix / "bin/tallyvox", env().set("RUNTIME_DIR", "/tmp/\xff\xfe"), tmp.path());
    auto start = server_start(shell);
    EXPECT_EQ(start.at("cwd"), (fs::canonical(prefix) / "lib/Tallyvox/resources/runtime").string());
    EXPECT_EQ(start.at("argv"), nlohmann::json::array({"server.mjs"}));
}

TEST_F(ShellRun, installed_mode_takes_tools_beside_the_runtime_and_ignores_the_development_variables)
{
    const fs::path prefix = make_installed_prefix(tmp.path() / "prefix");
    const fs::path resources = fs::canonical(prefix) / "lib/Tallyvox/resources";
    // NODE_BIN names a file that does not exist, so a shell that used it could start no server.
    // The start record alone thus proves that the Node.js of the prefix was taken.
    Environment installed = env()
                                .set("NODE_BIN", "/nonexistent/node")
                                .set("WHISPER_BIN", "/opt/dev/whisper")
                                .set("FFMPEG_BIN", "/opt/dev/ffmpeg");
    {
        Child shell = start_shell(prefix / "bin/tallyvox", installed, tmp.path());
        auto start = server_start(shell);
        EXPECT_EQ(start.at("cwd"), (resources / "runtime").string());
        EXPECT_EQ(start.at("argv"), nlohmann::json::array({"server.mjs"}));
        EXPECT_EQ(env_of(start, "NODE_BIN"), "/nonexistent/node") << "passed on unchanged";
        EXPECT_EQ(env_of(start, "WHISPER_BIN"), (resources / "bin/whisper-cli").string());
        EXPECT_EQ(env_of(start, "FFMPEG_BIN"), (resources / "bin/ffmpeg").string());
        EXPECT_EQ(env_of(start, "AUDIO_CAPTURE_BIN"), (resources / "bin/audio-capture").string());
        EXPECT_EQ(env_of(start, "APP_DATA"), (home / ".local/share/quillmoor.tallyvox/data").string());
    }
    record.kill_servers();
    fs::remove(record.file());

    // Of the tool variables set here, this is the one that installed mode honours: the value from
    // the environment wins over the path in the resources folder.
    Child shell = start_shell(prefix / "bin/tallyvox", installed.set("AUDIO_CAPTURE_BIN", "/opt/capture"), tmp.path());
    EXPECT_EQ(env_of(server_start(shell), "AUDIO_CAPTURE_BIN"), "/opt/capture");
}

TEST_F(ShellRun, a_copy_without_lib_beside_it_looks_below_appdir)
{
    fs::create_directories(tmp.path() / "lonely/bin");
    fs::copy_file(shell_executable(), tmp.path() / "lonely/bin/tallyvox");
    // An unpacked image: <APPDIR>/usr/lib/Tallyvox, taken as given.
    const fs::path appdir = tmp.path() / "appdir";
    const fs::path resources = appdir / "usr/lib/Tallyvox/resources";
    // Only what a start needs is laid out by hand: the server script and Node.js.
    fs::create_directories(resources / "runtime");
    fs::create_directories(resources / "bin");
    fs::copy_file(fixture_script(), resources / "runtime/server.mjs");
    fs::create_symlink(node_executable(), resources / "bin/node");

    Child shell = start_shell(tmp.path() / "lonely/bin/tallyvox", env().set("APPDIR", appdir.string()), tmp.path());
    auto start = server_start(shell);
    EXPECT_EQ(start.at("cwd"), (resources / "runtime").string());
    // No whisper-cli exists in this tree. The shell passes the path on without requiring the file
    // to be there.
    EXPECT_EQ(env_of(start, "WHISPER_BIN"), (resources / "bin/whisper-cli").string());
}

TEST_F(ShellRun, an_empty_appdir_counts_as_unset)
{
    // A copy outside any build tree with no lib/ beside it, in development
    // mode: the resource directory shows in the audio-capture default.
    fs::create_directories(tmp.path() / "lonely/bin");
    fs::copy_file(shell_executable(), tmp.path() / "lonely/bin/tallyvox");
    const fs::path appdir = tmp.path() / "appdir";
    struct Row {
        const char* what;
        std::optional<std::string> appdir;
        std::string audio_capture;
    } rows[] = {
        {"unset", std::nullopt, "/usr/lib/Tallyvox/resources/bin/audio-capture"},
        // Not the relative "usr/lib/Tallyvox/...".
        {"empty", "", "/usr/lib/Tallyvox/resources/bin/audio-capture"},
        {"set", appdir.string(), (appdir / "usr/lib/Tallyvox/resources/bin/audio-capture").string()},
    };
    // Development mode lets the server start in all rows even though none of the resource
    // directories has to exist; only the path derived from APPDIR is of interest. Each row first
    // ends the last server and then removes the record, so that server_start() sees its own
    // shell's server.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        record.kill_servers();
        fs::remove(record.file());
        Environment environment = dev_env();
        // The unset row relies on shell_environment() leaving APPDIR out, as it does with whatever
        // else steers the shell.
        if (row.appdir)
            environment.set("APPDIR", *row.appdir);
        Child shell = start_shell(tmp.path() / "lonely/bin/tallyvox", environment, tmp.path());
        EXPECT_EQ(env_of(server_start(shell), "AUDIO_CAPTURE_BIN"), row.audio_capture);
    }
}

TEST_F(ShellRun, a_failing_setup_hook_ends_the_process_with_101_and_no_window)
{
    fs::create_directories(tmp.path() / "lonely/bin");
    fs::copy_file(shell_executable(), tmp.path() / "lonely/bin/tallyvox");
    // An APPDIR that exists but holds no resources makes the start fail on any machine. Without it
    // the shell would look in /usr/lib/Tallyvox, which may be installed, and the test would need
    // the skips of the next one.
    fs::create_directories(tmp.path() / "empty-appdir");
    Child shell = start_shell(tmp.path() / "lonely/bin/tallyvox",
                              env().set("APPDIR", (tmp.path() / "empty-appdir").string()), tmp.path());
    EXPECT_EQ(shell.wait_exit(exit_timeout), 101);
    const std::string text = shell.stderr_text();
    EXPECT_NE(text.find("Failed to setup app: "), std::string::npos) << text;
    EXPECT_NE(text.find("failed to spawn desktop-runtime server"), std::string::npos) << text;
    EXPECT_TRUE(record.events().empty());
}

TEST_F(ShellRun, a_copy_without_lib_beside_it_and_no_appdir_looks_in_usr_lib)
{
    if (fs::exists("/usr/lib/Tallyvox"))
        GTEST_SKIP() << "/usr/lib/Tallyvox exists on this machine";
    fs::create_directories(tmp.path() / "lonely/bin");
    fs::copy_file(shell_executable(), tmp.path() / "lonely/bin/tallyvox");
    Child shell = start_shell(tmp.path() / "lonely/bin/tallyvox", env(), tmp.path());
    // The status is taken before the second look at /usr/lib/Tallyvox. A 101 is judged as it
    // stands, whatever was installed since; only another status can be explained by an
    // installation that appeared meanwhile.
    const auto status = shell.wait_exit(exit_timeout);
    // A package test of the same run may have installed one meanwhile.
    if (status != 101 && fs::exists("/usr/lib/Tallyvox"))
        GTEST_SKIP() << "/usr/lib/Tallyvox appeared while the test ran";
    EXPECT_EQ(status, 101);
    EXPECT_NE(shell.stderr_text().find("failed to spawn desktop-runtime server"), std::string::npos)
        << shell.stderr_text();
}

TEST_F(ShellRun, a_resource_directory_that_is_not_utf8_reaches_the_server_with_replacement_characters)
{
    // A development build tree below a directory whose name is not UTF-8.
    const fs::path target = tmp.path() / "build\xff" / "target/debug";
    fs::create_directories(target);
    fs::copy_file(shell_executable(), target / "tallyvox");
    // With this file beside it the copy counts as a build tree and takes the resources folder next
    // to itself; the bare copies in the tests above went to APPDIR or /usr/lib instead. The
    // temporary stream closes at the end of the statement, so the file is in place before the
    // start.
    std::ofstream(target / ".tallyvox-build-lock").put('\n');

    Child shell = start_shell(target / "tallyvox", dev_env(), tmp.path());
    auto start = server_start(shell);
    // EF BF BD is U+FFFD, the replacement character, in UTF-8: one invalid byte gives one such
    // character. Only the temporary directory is made canonical, and the rest is appended as text,
    // because the path with the replacement does not exist on disk and fs::canonical would throw.
    EXPECT_EQ(env_of(start, "AUDIO_CAPTURE_BIN"),
              fs::canonical(tmp.path()).string() + "/build\xEF\xBF\xBD/target/debug/resources/bin/audio-capture");
}

TEST_F(ShellRun, a_shell_with_a_plain_http_update_endpoint_refuses_to_start)
{
    // The runtime directory and mode are those of a start that works, so the refusal can come only
    // from the endpoint built into this executable.
    Child shell = start_shell(http_endpoint_executable(), dev_env(), tmp.path());
    EXPECT_EQ(shell.wait_exit(exit_timeout), 101);
    const std::string text = shell.stderr_text();
    EXPECT_NE(text.find("error while building the desktop shell: "), std::string::npos) << text;
    EXPECT_NE(text.find("updater"), std::string::npos) << text;
    EXPECT_NE(text.find("The configured updater endpoint must use a secure protocol like `https`."), std::string::npos)
        << text;
    // The set-up hook never ran: no server, and so no window either.
    EXPECT_TRUE(record.events().empty());
}

TEST_F(ShellRun, a_server_that_never_listens_delays_the_window_by_30_seconds)
{
    // Taken before the shell starts, so the time measured includes its start-up. That is why only
    // a lower bound is checked below, with half a second of tolerance under the 30 s. The wait for
    // the window allows 90 s: those 30 s plus the usual 60 s for a start.
    const auto started = std::chrono::steady_clock::now();
    Child shell = start_shell(shell_executable(), dev_env("never"), tmp.path());
    auto window = wait_window(shell.pid(), 90s);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(window) << shell.stderr_text();
    EXPECT_GE(waited, 29500ms);

    const std::string port = env_of(record.events("start").at(0), "PORT");
    const std::string text = shell.stderr_text();
    // The first count wants the full line with the right port, once; the second makes sure that no
    // other line says the same in a different form.
    EXPECT_EQ(count(text, "[shell] server did not become ready on port " + port + "\n"), 1u) << text;
    EXPECT_EQ(count(text, "did not become ready"), 1u) << text;
}

TEST_F(ShellRun, the_server_is_spawned_before_gtk_is_set_up_and_the_window_built_once_it_is_ready)
{
    const fs::path trace = tmp.path() / "trace";
    Child shell =
        start_shell(startup_trace_executable(), dev_env().set("TALLYVOX_STARTUP_TRACE", trace.string()), tmp.path());
    // The trace is read once, below, so the shell must be past its last moment by then; the page's
    // request shows that it is.
    ASSERT_TRUE(record.wait_for("request", start_timeout)) << shell.stderr_text();

    std::vector<std::string> moments;
    std::string spawned_pid;
    std::ifstream in(trace);
    // A line holds a moment, its time and, for some moments, a detail. Where there is no detail
    // the string stays empty; for "server-spawned" it is the server's pid.
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string moment, seconds, detail;
        fields >> moment >> seconds >> detail;
        moments.push_back(moment);
        if (moment == "server-spawned")
            spawned_pid = detail;
    }
    // The whole list is compared, so a moment that is missing, repeated or out of place fails the
    // test. WebKit is started before the server is ready, so the two get ready side by side, and
    // the window comes after both.
    EXPECT_EQ(moments, (std::vector<std::string>{"main", "server-spawned", "gtk-init", "webkit-started",
                                                 "webkit-awaited", "server-ready", "window"}));
    // The spawn noted is the very server that served the page.
    EXPECT_EQ(spawned_pid, std::to_string(record.events("start").at(0).at("pid").get<pid_t>()));
}

// The children this process reaped within `timeout` (their wait statuses) and
// those still alive, which are killed. The shell's orphans come here once this
// process is their subreaper.
namespace {
// `ended` holds raw wait statuses, to be read with WIFSIGNALED and its relatives. The processes in
// `left` have been sent SIGKILL but not reaped.
struct Orphans {
    std::vector<int> ended;
    std::vector<pid_t> left;
};
// Call it only after wait_exit() has returned for the shell: waitpid(-1) takes any child of this
// process and would otherwise take the shell's status as well.
Orphans collect_orphans(std::chrono::milliseconds timeout)
{
    Orphans found;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(-1, &status, WNOHANG);
        // A reaped child leads straight to the next look. ECHILD means that no children remain, so
        // with nothing to collect the function returns at once and not after `timeout`. A result
        // of 0 means that some are still running; they are polled every 10 ms up to the deadline.
        if (done > 0)
            found.ended.push_back(status);
        else if (done < 0 && errno == ECHILD)
            break;
        else if (std::chrono::steady_clock::now() >= deadline)
            break;
        else
            std::this_thread::sleep_for(10ms);
    }
    found.left = own_children();
    for (pid_t pid : found.left)
        ::kill(pid, SIGKILL);
    return found;
}
}  // namespace

TEST_F(ShellRun, a_start_without_a_display_ends_with_101_before_any_server_starts)
{
    // The shell's orphans come to this process, so that a server it left
    // behind is found here, alive or as the zombie of a killed one.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Row {
        const char* what;
        std::optional<std::string> display, wayland_display;  // nullopt: unset
    } rows[] = {
        {"neither set", std::nullopt, std::nullopt},
        {"both empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(record.file());
        // Both variables are removed first, since the test run has a display of its own; the row
        // then puts back an empty value where it has one. Unset and empty must give the same
        // result.
        Environment env = dev_env("stubborn").unset("DISPLAY").unset("WAYLAND_DISPLAY");
        if (row.display)
            env.set("DISPLAY", *row.display);
        if (row.wayland_display)
            env.set("WAYLAND_DISPLAY", *row.wayland_display);
        Child shell = start_shell(shell_executable(), env, tmp.path());
        EXPECT_EQ(shell.wait_exit(exit_timeout), 101);
        const std::string text = shell.stderr_text();
        EXPECT_TRUE(text.starts_with("error while building the desktop shell: cannot open the display")) << text;
        // Together with the check of the beginning, a single line break means that this message is
        // all the shell printed.
        EXPECT_EQ(count(text, "\n"), 1u) << text;
        EXPECT_TRUE(record.events("start").empty()) << "a server was started";
        // The record shows only a server that lived long enough to write to it. One that was
        // killed earlier would show up here, as a reaped or a living orphan.
        const Orphans orphans = collect_orphans(1s);
        EXPECT_TRUE(orphans.ended.empty() && orphans.left.empty()) << "the shell started something";
    }
}

TEST_F(ShellRun, a_display_that_cannot_be_opened_ends_with_101_and_leaves_no_server_behind)
{
    // Set here again because this test may run without the one above. The setting belongs to the
    // process and stays on for the tests that follow.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // No X server listens on display 4242 and no compositor on that socket.
    const struct {
        const char* what;
        const char* variable;
        const char* value;
    } rows[] = {
        {"an X display", "DISPLAY", ":4242"},
        {"a Wayland display", "WAYLAND_DISPLAY", "tallyvox-no-such-compositor"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(record.file());
        // This server outlives the end-of-file of its standard input: only a kill ends it.
        Child shell = start_shell(
            shell_executable(),
            dev_env("stubborn").unset("DISPLAY").unset("WAYLAND_DISPLAY").set(row.variable, row.value), tmp.path());
        EXPECT_EQ(shell.wait_exit(exit_timeout), 101);
        const std::string text = shell.stderr_text();
        EXPECT_TRUE(text.starts_with("error while building the desktop shell: cannot open the display")) << text;
        EXPECT_EQ(count(text, "\n"), 1u) << text;

        // The server had been started, and SIGKILL ended it before the shell did.
        const Orphans orphans = collect_orphans(5s);
        EXPECT_TRUE(orphans.left.empty()) << orphans.left.size() << " process(es) of the shell outlived it";
        // The server may be killed before it has written its start record, so its existence is
        // proved by its wait status and not by the record.
        ASSERT_EQ(orphans.ended.size(), 1u) << "exactly the server should have been started";
        EXPECT_TRUE(WIFSIGNALED(orphans.ended[0]) && WTERMSIG(orphans.ended[0]) == SIGKILL)
            << "status " << orphans.ended[0];
    }
}

TEST_F(ShellRun, a_missing_resource_directory_does_not_hide_that_the_display_cannot_be_opened)
{
    if (fs::exists("/usr/lib/Tallyvox"))
        GTEST_SKIP() << "an installed /usr/lib/Tallyvox would be this copy's resource directory";
    // A copy outside any installation, in installed mode: no resource directory.
    const fs::path copy = tmp.path() / "bin/tallyvox";
    fs::create_directories(copy.parent_path());
    fs::copy_file(shell_executable(), copy);
    // Two things are wrong with this start: there are no resources, and the display cannot be
    // opened. The message must name the display. WAYLAND_DISPLAY is removed so that a Wayland
    // session around the test run cannot serve as the display.
    Child shell = start_shell(copy, env().unset("WAYLAND_DISPLAY").set("DISPLAY", ":4242"), tmp.path(), {}, tmp.path());
    EXPECT_EQ(shell.wait_exit(exit_timeout), 101);
    const std::string text = shell.stderr_text();
    EXPECT_TRUE(text.starts_with("error while building the desktop shell: cannot open the display")) << text;
    EXPECT_EQ(count(text, "\n"), 1u) << text;
    EXPECT_TRUE(record.events("start").empty());
}

TEST_F(ShellRun, the_server_gets_the_shells_environment_plus_its_own_variables_but_no_start_up_notification_id)
{
    // GTK takes the id out of the shell's environment when it starts; the
    // server, started before that, must not see it either.
    Environment given = dev_env().set("DESKTOP_STARTUP_ID", "tallyvox-test_TIME0");
    Child shell = start_shell(shell_executable(), given, tmp.path());
    auto start = server_start(shell);

    // Built from the entries the shell was given, each split at its first '=', so a value may
    // contain the character itself: "A=b=c" becomes A with "b=c".
    std::map<std::string, std::string> expected;
    for (const auto& entry : given.entries())
        expected[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    expected.erase("DESKTOP_STARTUP_ID");
    // Their values are checked by the tests above.
    for (const char* name :
         {"PORT", "AUTH_TOKEN", "APP_DATA", "WHISPER_BIN", "FFMPEG_BIN", "AUDIO_CAPTURE_BIN", "SHELL_MANAGED"})
        expected[name] = env_of(start, name);
    const auto seen = start.at("env").get<std::map<std::string, std::string>>();
    // Comparing the whole maps also catches a variable that the shell adds or loses on the way.
    EXPECT_EQ(seen, expected);
}

TEST_F(ShellRun, a_node_bin_that_runs_node_as_its_child_starts_and_leaves_nothing_after_close)
{
    // A development wrapper that does not exec: Node.js, which listens, is
    // its child, and the shell's direct child is the wrapper.
    const fs::path wrapper = tmp.path() / "node-wrapper";
    // The echo leaves the script something to do after Node.js, so sh stays as its parent until
    // Node.js ends. The quoted "$@" hands on the shell's arguments, the server script among them.
    test_support::write_file(wrapper, "#!/bin/sh\n\"$REAL_NODE\" \"$@\"\necho 'the wrapper outlived node' >&2\n");
    fs::permissions(wrapper, fs::perms(0755));
    // This server outlives the end-of-file of its standard input: only a kill ends it.
    Child shell = start_shell(shell_executable(),
                              dev_env("stubborn").set("NODE_BIN", wrapper.string()).set("REAL_NODE", node_executable()),
                              tmp.path());
    ASSERT_TRUE(record.wait_for("request", start_timeout)) << shell.stderr_text();
    auto window = wait_window(shell.pid(), start_timeout);
    ASSERT_TRUE(window) << shell.stderr_text();
    // The fixture records its own pid, which is that of Node.js and not of the wrapper. The chain
    // from Node.js to the wrapper to the shell has to be read before the window is closed, because
    // an orphaned process gets a new parent.
    const pid_t node = record.events("start").at(0).at("pid").get<pid_t>();
    const auto parent = test_support::parent_of(node);
    ASSERT_TRUE(parent);
    const pid_t started = *parent;
    ASSERT_NE(started, shell.pid()) << "the wrapper should stand between the shell and Node.js";
    EXPECT_EQ(test_support::parent_of(started), shell.pid());

    close_window(window->id);
    EXPECT_EQ(shell.wait_exit(exit_timeout), 0) << shell.stderr_text();
    // Both must go: a kill of the shell's direct child alone would end the wrapper and leave
    // Node.js running, as this server does not react to the closed pipe.
    EXPECT_TRUE(test_support::wait_gone(node, 2s)) << "Node.js outlived the shell";
    EXPECT_TRUE(test_support::wait_gone(started, 2s)) << "the wrapper outlived the shell";
    EXPECT_EQ(shell.stderr_text().find("[shell]"), std::string::npos) << shell.stderr_text();
}
