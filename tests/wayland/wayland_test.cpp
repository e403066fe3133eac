// The window's main paths under Wayland, as most Debian 12 desktops run it:
// the real executable with GDK_BACKEND=wayland on weston 10's headless
// backend, its page's content size as the page itself measures it, the update
// prompt, and closing the window with its own (client-side) close button,
// which is pressed over a private accessibility bus as a screen reader would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "harness.h"
#include "tests/support/accessibility.h"
#include "tests/support/poll.h"
#include "tests/support/test_servers.h"

using namespace shelltest;

namespace {

constexpr auto start_timeout = 60s;  // two cores, WebKit and other tests in parallel
constexpr auto exit_timeout = 20s;
constexpr const char* weston = "/usr/bin/weston";
constexpr const char* headless_backend = "/usr/lib/x86_64-linux-gnu/libweston-10/headless-backend.so";

// A weston compositor of this test alone: its socket in a runtime directory of
// its own, no GPU (pixman), no input devices. Killed when dropped.
class Weston {
public:
    explicit Weston(const fs::path& runtime_dir) : runtime_dir_(runtime_dir)
    {
        fs::create_directories(runtime_dir_);
        ::chmod(runtime_dir_.c_str(), 0700);
        child_.emplace(test_support::ChildOptions{
            .argv = {weston, "--backend=headless-backend.so", "--use-pixman", "--idle-time=0", "--socket=" + socket_},
            .environment = Environment::current().set("XDG_RUNTIME_DIR", runtime_dir_.string()).unset("DISPLAY"),
            .out = test_support::Stream::to_file(runtime_dir_.parent_path() / "weston.log"),
            .err = test_support::Stream::to_file(runtime_dir_.parent_path() / "weston.log", true),
        });
        ready_ = test_support::poll_until(20s, 20ms, [&] { return fs::exists(runtime_dir_ / socket_); });
    }

    bool ready() const { return ready_; }
    const std::string& socket() const { return socket_; }
    const fs::path& runtime_dir() const { return runtime_dir_; }
    std::string log() const { return read_file(runtime_dir_.parent_path() / "weston.log"); }

private:
    fs::path runtime_dir_;
    std::string socket_ = "tallyvox-wayland-" + std::to_string(::getpid());
    std::optional<Child> child_;
    bool ready_ = false;
};

// Every process that still carries `marker` (a variable of the shell's own
// environment, which the server and WebKit's processes inherit).
std::vector<pid_t> processes_with(const std::string& name, const std::string& value)
{
    std::vector<pid_t> found;
    for (pid_t pid : test_support::all_pids()) {
        if (pid == ::getpid() || test_support::process_gone(pid))
            continue;
        const auto env = test_support::environment_of(pid);
        const auto it = env.find(name);
        if (it != env.end() && it->second == value)
            found.push_back(pid);
    }
    return found;
}

class WaylandShell : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path home = tmp.path() / "home";
    Record record{tmp.path() / "record.jsonl"};
    std::optional<Weston> compositor;
    std::optional<test_support::AccessibilityBus> accessibility;

    void SetUp() override
    {
        if (!fs::exists(weston) || !fs::exists(headless_backend))
            GTEST_SKIP() << "weston 10 with its headless backend is not installed (scripts/deps/wayland.txt)";
        accessibility.emplace();
        if (accessibility->address().empty())
            GTEST_SKIP() << "no accessibility bus (at-spi2-core): the window cannot be read or closed";
        compositor.emplace(tmp.path() / "run");
        ASSERT_TRUE(compositor->ready()) << compositor->log();
        make_dev_runtime(tmp.path() / "runtime");
    }
    void TearDown() override { record.kill_servers(); }

    // The shell's environment on the compositor: no X display at all.
    Environment env()
    {
        Environment e = shell_environment(home);
        e.set("FIXTURE_RECORD", record.file().string())
            .set("FIXTURE_MODE", "stubborn")  // only SIGKILL ends it
            .set("FIXTURE_REPORT_SIZE", "1")
            .set("RUNTIME_DIR", (tmp.path() / "runtime").string())
            .unset("DISPLAY")
            .unset("NO_AT_BRIDGE")
            .set("GDK_BACKEND", "wayland")
            .set("WAYLAND_DISPLAY", compositor->socket())
            .set("XDG_RUNTIME_DIR", compositor->runtime_dir().string())
            .set("AT_SPI_BUS_ADDRESS", accessibility->address());
        return e;
    }

    bool wait_window_named(pid_t pid, const std::string& name)
    {
        return test_support::poll_until(start_timeout, 50ms, [&] {
            const auto names = accessibility->window_names(pid);
            return std::find(names.begin(), names.end(), name) != names.end();
        });
    }

    // Presses the main window's close button and expects the shell to end
    // with 0, its server killed and nothing of it left.
    void close_and_expect_nothing_left(Child& shell)
    {
        const pid_t server = record.events("start").at(0).at("pid").get<pid_t>();
        ASSERT_TRUE(accessibility->press_button(shell.pid(), "Close", "Tallyvox"))
            << "no close button in the window's decoration";
        EXPECT_EQ(shell.wait_exit(exit_timeout), 0) << shell.stderr_text();
        EXPECT_TRUE(test_support::wait_gone(server, 2s)) << "the server outlived the shell";
        const bool none_left = test_support::poll_until(
            10s, 50ms, [&] { return processes_with("FIXTURE_RECORD", record.file().string()).empty(); });
        EXPECT_TRUE(none_left) << processes_with("FIXTURE_RECORD", record.file().string()).size()
                               << " process(es) of the shell (its server, WebKit's) were left";
    }
};

}  // namespace

TEST_F(WaylandShell, shows_the_page_at_820_by_640_and_closing_the_window_leaves_nothing)
{
    Child shell = start_shell(shell_executable(), env(), tmp.path());
    auto size = record.wait_for("request", start_timeout);
    ASSERT_TRUE(size) << shell.stderr_text();
    const auto reported = test_support::poll_until(start_timeout, 50ms, [&]() -> std::optional<std::string> {
        for (const auto& request : record.events("request"))
            if (request.at("url").get<std::string>().starts_with("/size?"))
                return request.at("url").get<std::string>();
        return std::nullopt;
    });
    ASSERT_TRUE(reported) << "the page never reported its size; shell stderr:\n" << shell.stderr_text();
    EXPECT_EQ(*reported, "/size?width=820&height=640");
    // The page is the server's, with its token, in the window "Tallyvox".
    const auto first = record.events("request").at(0);
    EXPECT_TRUE(first.at("url").get<std::string>().starts_with("/?token=")) << first.dump();
    ASSERT_TRUE(wait_window_named(shell.pid(), "Tallyvox")) << shell.stderr_text();

    close_and_expect_nothing_left(shell);
    // GDK's complaints about the headless compositor's missing seat are its
    // own; the shell itself says nothing.
    EXPECT_EQ(shell.stderr_text().find("[shell]"), std::string::npos) << shell.stderr_text();
}

TEST_F(WaylandShell, shows_the_update_prompt_and_closing_the_window_with_it_open_leaves_nothing)
{
    const std::string variant = test_support::paths::update_feed_shell;
    if (variant.empty())
        GTEST_SKIP() << "the build does not carry the development key, so there is no shell on the test feed";
    const std::uint16_t feed_port = test_support::paths::feed_port;
    const nlohmann::json manifest = {
        {"version", "0.3.0"},
        {"platforms",
         {{"linux-x86_64-appimage",
           {{"url", "https://127.0.0.1:" + std::to_string(feed_port) + "/pkg/Tallyvox-0.3.0.AppImage"},
            {"signature", "not fetched: the prompt is not answered"}}}}},
    };
    std::optional<test_support::TestServer> feed;
    test_support::start_on_fixed_port(
        feed,
        {.routes = {{"/updates/latest.json",
                     {{"body", manifest.dump()}, {"headers", {{"Content-Type", "application/json"}}}}}},
         .port = feed_port},
        120s);
    const auto& certs = test_support::certificates();
    fs::create_directories(certs.directory / "no-other-roots");
    Environment e = env();
    e.set("SSL_CERT_FILE", certs.ca.string()).set("SSL_CERT_DIR", (certs.directory / "no-other-roots").string());

    Child shell = start_shell(variant, e, tmp.path());
    ASSERT_TRUE(record.wait_for("request", start_timeout)) << shell.stderr_text();
    // The prompt, read as a screen reader reads it (its accessible name is
    // its kind, "Information"; its title goes to the compositor).
    const std::string text =
        "Tallyvox 0.3.0 is available.\n\nWould you like to update now? The app will restart to apply it.";
    const bool shown = test_support::poll_until(start_timeout, 50ms, [&] {
        const auto labels = accessibility->label_texts(shell.pid());
        return std::find(labels.begin(), labels.end(), text) != labels.end();
    });
    ASSERT_TRUE(shown) << "the labels: " << nlohmann::json(accessibility->label_texts(shell.pid())).dump()
                       << "; the feed was asked " << feed->requests().size() << " time(s)";
    const auto windows = accessibility->window_names(shell.pid());
    EXPECT_EQ(windows.size(), 2u) << "the main window and the prompt: " << nlohmann::json(windows).dump();

    close_and_expect_nothing_left(shell);
    for (const auto& request : feed->requests())
        EXPECT_NE(request.at("path"), "/pkg/Tallyvox-0.3.0.AppImage") << "nothing is fetched unasked";
}
