// The update task end to end: the real executable (asking a loopback HTTPS
// feed of the test's own) under the X server of the run, a fixture runtime
// server, and the prompt answered through the X server as a person would.
// The installed "AppImage" is a small script that would note being started;
// the new one a small program of AppImage form that notes how it was started.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "harness.h"
#ifdef TVX_HAVE_ATSPI
#include "tests/support/accessibility.h"
#endif
#include "tests/support/appimage_bytes.h"
#include "tests/support/minisign_key.h"
#include "tests/support/poll.h"
#include "tests/support/test_servers.h"

using namespace shelltest;

namespace {

constexpr auto start_timeout = 60s;  // two cores, WebKit and other tests in parallel
constexpr auto exit_timeout = 20s;
// How long a task that has nothing to show is given to show it anyway.
constexpr auto quiet_wait = 2500ms;
constexpr std::uint16_t feed_port = test_support::paths::feed_port;
const fs::path dev_key_dir = test_support::paths::dev_key_dir;
const std::string package_path = "/pkg/Tallyvox-0.3.0.AppImage";

const auto& run = test_support::run_quietly;

// The unnamed stream is destroyed at the end of its statement, so the text is written out before
// the permissions change. The default of owner_all lets the file be executed, and is what
// expect_untouched() later compares the installation with.
void write_text(const fs::path& file, const std::string& text, fs::perms perms = fs::perms::owner_all)
{
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, perms);
}

// The base64 of the .minisig text of `file`, signed with the development key,
// with minisign's default trusted comment unless one is given.
std::string sign(const fs::path& file, const std::string& trusted_comment = {})
{
    return test_support::feed_signature(dev_key_dir / "minisign.key", file, trusted_comment);
}

// The installed copy before the update. Were it ever started, it would say so.
const std::string old_appimage = "#!/bin/sh\n: > \"$UPDATETASK_OUT/old-version-ran\"\n";

// The new version: tests/updatetask/next_version.c, which first looks at the
// old server and then notes how it was started, made into a file of AppImage
// form, since the installer puts nothing else in the AppImage's place.
const std::string new_appimage = [] {
    const std::string bytes = read_file(test_support::paths::next_version);
    std::vector<std::uint8_t> elf(bytes.begin(), bytes.end());
    auto image = test_support::appimage_from_executable(std::move(elf));
    return std::string(image.begin(), image.end());
}();

// The real executable with arguments and a working directory of the test's.
Child start_feed_shell(const Environment& env, const std::vector<std::string>& args, const fs::path& cwd,
                       const fs::path& log_dir, const fs::path& executable = test_support::paths::update_feed_shell)
{
    return start_shell(executable, env, log_dir, args, cwd);
}

// Keys go to the window itself (no focus change), so that other tests' windows
// on the same display neither see them nor take them.
void press(const Window& window, const std::string& keys)
{
    ASSERT_EQ(test_support::press_keys(window.id, keys), 0) << keys;
}

// From /proc/PID/stat: ended, a zombie, exiting, or with SIGKILL pending.
bool dead_or_dying(const std::string& stat)
{
    if (stat.empty() || stat == "gone")
        return true;
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos)
        return false;
    std::istringstream rest(stat.substr(paren + 2));
    std::vector<std::string> fields;  // fields[0] is field 3 of the man page
    for (std::string field; rest >> field;)
        fields.push_back(field);
    if (fields.size() < 29)
        return false;
    const unsigned long flags = std::stoul(fields[6]);     // field 9
    const unsigned long pending = std::stoul(fields[28]);  // field 31
    constexpr unsigned long pf_exiting = 0x4;
    return fields[0] == "Z" || fields[0] == "X" || (flags & pf_exiting) || (pending & (1ul << (SIGKILL - 1)));
}

// Counts the tag only at the start of a line, the first line included; "x [shell]" within a line
// is not a match. The tests use it to tell the shell's own messages from what libraries print to
// the same stream.
bool has_shell_line(const std::string& text)
{
    return text.starts_with("[shell]") || text.find("\n[shell]") != std::string::npos;
}

class UpdateTaskRun : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path out = tmp.path() / "out";
    fs::path cwd = tmp.path() / "cwd";
    // Has a directory to itself, so that any other file found there must have come from the
    // update.
    fs::path appimage = tmp.path() / "apps" / "Tallyvox.AppImage";
    fs::path package = tmp.path() / "Tallyvox-0.3.0.AppImage";
    Record record{tmp.path() / "record.jsonl"};
    // Empty until a feed is served; a test without one runs with nothing started on the feed's
    // port.
    std::optional<test_support::TestServer> feed;

    void SetUp() override
    {
        fs::create_directories(home);
        fs::create_directories(out);
        fs::create_directories(cwd);
        fs::create_directories(appimage.parent_path());
        make_dev_runtime(tmp.path() / "runtime");
        write_text(appimage, old_appimage);
        write_text(package, new_appimage);
    }
    // The fixture servers run in a mode that only SIGKILL ends, so those a test leaves behind have
    // to be killed here.
    void TearDown() override { record.kill_servers(); }

    // A feed that offers `version` in map form, with `signature` for the package.
    void serve_feed(const std::string& version, const std::string& signature)
    {
        const nlohmann::json manifest = {
            {"version", version},
            {"notes", "Faster transcription"},
            {"pub_date", "2026-12-01T12:00:00Z"},
            {"platforms",
             {{"linux-x86_64-appimage",
               {{"url", "https://127.0.0.1:" + std::to_string(feed_port) + package_path}, {"signature", signature}}}}},
        };
        const nlohmann::json routes = {
            {"/updates/latest.json", {{"body", manifest.dump()}, {"headers", {{"Content-Type", "application/json"}}}}},
            {package_path, {{"bodyFile", package.string()}}},
        };
        serve_routes(routes);
    }
    void serve_routes(const nlohmann::json& routes)
    {
        test_support::start_on_fixed_port(feed, {.routes = routes, .port = feed_port}, 120s);
    }

    Environment env()
    {
        const auto& certs = test_support::certificates();
        fs::create_directories(certs.directory / "no-other-roots");
        Environment e = shell_environment(home);
        e.set("FIXTURE_RECORD", record.file().string())
            .set("FIXTURE_MODE", "stubborn")  // only SIGKILL ends it
            .set("RUNTIME_DIR", (tmp.path() / "runtime").string())
            .set("APPIMAGE", appimage.string())
            // As an image's mount would: it holds the running executable, so
            // the shell takes APPIMAGE for its installation.
            .set("APPDIR", fs::canonical(test_support::paths::update_feed_shell).parent_path().string())
            .set("SSL_CERT_FILE", certs.ca.string())
            .set("SSL_CERT_DIR", (certs.directory / "no-other-roots").string())
            .set("UPDATETASK_OUT", out.string());
        return e;
    }

    std::unique_ptr<Child> start(const std::vector<std::string>& args = {},
                                 const std::optional<Environment>& environment = std::nullopt,
                                 const fs::path& executable = test_support::paths::update_feed_shell)
    {
        const std::size_t servers = record.events("start").size();
        auto shell = std::make_unique<Child>(
            start_feed_shell(environment ? *environment : env(), args, cwd, tmp.path(), executable));
        // The page request comes after the window: the task has started by then.
        const auto deadline = std::chrono::steady_clock::now() + start_timeout;
        auto page_requested = [&] {
            const auto starts = record.events("start");
            if (starts.size() <= servers)
                return false;
            const auto server = starts.back().at("pid");
            for (const auto& request : record.events("request"))
                if (request.at("pid") == server)
                    return true;
            return false;
        };
        while (!page_requested() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(page_requested()) << shell->stderr_text();
        EXPECT_TRUE(wait_window(shell->pid(), "Tallyvox", start_timeout)) << shell->stderr_text();
        return shell;
    }

    // In the order of the feed's request log, repeats included, so tests can check both what was
    // asked for and how often. Empty when no feed was started.
    std::vector<std::string> feed_paths() const
    {
        std::vector<std::string> paths;
        if (feed)
            for (const auto& request : feed->requests())
                paths.push_back(request.at("path").get<std::string>());
        return paths;
    }

    bool wait_for_feed_path(const std::string& path, std::chrono::milliseconds timeout) const
    {
        return test_support::poll_until(timeout, 20ms, [&] {
            for (const auto& seen : feed_paths())
                if (seen == path)
                    return true;
            return false;
        });
    }

    // Nothing was installed and nothing started in place of the shell.
    void expect_untouched()
    {
        EXPECT_EQ(read_file(appimage), old_appimage);
        EXPECT_EQ(fs::status(appimage).permissions(), fs::perms::owner_all);
        EXPECT_FALSE(fs::exists(out / "done"));
        EXPECT_FALSE(fs::exists(out / "old-version-ran"));
        // No backup or staging file was left beside the installation.
        EXPECT_EQ(std::distance(fs::directory_iterator(appimage.parent_path()), fs::directory_iterator()), 1);
    }

    void close_main_window_and_expect_exit(Child& shell)
    {
        auto main_window = wait_window(shell.pid(), "Tallyvox", 0ms);
        ASSERT_TRUE(main_window);
        close_window(main_window->id);
        EXPECT_EQ(shell.wait_exit(exit_timeout), 0) << shell.stderr_text();
    }
};

}  // namespace

TEST_F(UpdateTaskRun, update_replaces_the_appimage_kills_the_server_and_relaunches_the_appimage_with_our_arguments)
{
    serve_feed("v0.3.0", sign(package));
    const std::vector<std::string> args = {"--first", "two words", ""};
#ifdef TVX_HAVE_ATSPI
    test_support::AccessibilityBus accessibility;
    Environment environment = env();
    if (!accessibility.address().empty())
        environment.set("AT_SPI_BUS_ADDRESS", accessibility.address());
    auto shell = start(args, environment);
#else
    auto shell = start(args);
#endif
    const pid_t old_server = record.events("start").at(0).at("pid").get<pid_t>();
    write_text(out / "old-server-pid", std::to_string(old_server) + "\n");

    auto prompt = wait_window(shell->pid(), "Update available", start_timeout);
    ASSERT_TRUE(prompt) << shell->stderr_text();
    EXPECT_EQ(feed_paths(), std::vector<std::string>{"/updates/latest.json"}) << "nothing is fetched before consent";
#ifdef TVX_HAVE_ATSPI
    if (accessibility.address().empty()) {
        std::cout << "note: no accessibility bus (at-spi2-core), the prompt's text is not read back\n";
    } else {
        // The version without the manifest's "v", and the text's empty line.
        const std::string expected =
            "Tallyvox 0.3.0 is available.\n\nWould you like to update now? The app will restart to apply it.";
        std::vector<std::string> labels;
        const auto until = std::chrono::steady_clock::now() + 20s;
        do {
            labels = accessibility.label_texts(shell->pid());
            if (std::find(labels.begin(), labels.end(), expected) != labels.end())
                break;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < until);
        EXPECT_TRUE(std::find(labels.begin(), labels.end(), expected) != labels.end())
            << "the prompt's labels: " << nlohmann::json(labels).dump();
    }
#endif

    // The "Update" button has the focus and is the default.
    press(*prompt, "Return");
    EXPECT_EQ(shell->wait_exit(exit_timeout), 0) << shell->stderr_text();

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(out / "done") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(out / "done")) << "the new version did not start; shell stderr:\n" << shell->stderr_text();

    EXPECT_EQ(read_file(appimage), new_appimage) << "the file named by APPIMAGE holds the new bytes";
    EXPECT_EQ(fs::status(appimage).permissions(), fs::perms::owner_all) << "its permission bits are kept";
    EXPECT_EQ(feed_paths(), (std::vector<std::string>{"/updates/latest.json", package_path}));

    // The file named by APPIMAGE was started, with our arguments in order, in
    // our working directory; the running executable was not started again
    // (it would have started a server of its own).
    const std::string expected_args = appimage.string() + '\0' + "--first" + '\0' + "two words" + '\0' + "" + '\0';
    EXPECT_EQ(read_file(out / "args"), expected_args);
    EXPECT_EQ(read_file(out / "cwd"), cwd.string() + "\n");
    EXPECT_FALSE(fs::exists(out / "old-version-ran"));
    EXPECT_EQ(record.events("start").size(), 1u);

    // The old server had been killed when the new version took its first look,
    // and it had been given no chance to end by itself.
    const std::string stat = read_file(out / "old-server-stat");
    EXPECT_TRUE(dead_or_dying(stat.substr(0, stat.find('\n')))) << stat;
    EXPECT_TRUE(record.events("signal").empty());
    EXPECT_TRUE(record.events("exit").empty());
    EXPECT_FALSE(has_shell_line(shell->stderr_text())) << shell->stderr_text();
}

TEST_F(UpdateTaskRun, later_and_closing_the_prompt_change_nothing_and_the_next_start_asks_again)
{
    serve_feed("0.3.0", sign(package));
    for (const std::string how : {"Later", "close"}) {
        SCOPED_TRACE(how);
        auto shell = start();
        auto prompt = wait_window(shell->pid(), "Update available", start_timeout);
        ASSERT_TRUE(prompt) << shell->stderr_text();
        if (how == "Later")
            press(*prompt, "shift+Tab space");  // from "Update" back to "Later"
        else
            close_window(prompt->id);  // WM_DELETE_WINDOW, as a window manager sends it
        EXPECT_TRUE(wait_window_gone(shell->pid(), "Update available", 10s));

        std::this_thread::sleep_for(quiet_wait);
        EXPECT_TRUE(shell->running());
        EXPECT_TRUE(wait_window(shell->pid(), "Tallyvox", 0ms));
        EXPECT_FALSE(wait_window(shell->pid(), "Update available", 0ms)) << "asked only once per start";
        EXPECT_FALSE(wait_for_feed_path(package_path, 0ms));
        expect_untouched();
        EXPECT_FALSE(has_shell_line(shell->stderr_text())) << shell->stderr_text();
        close_main_window_and_expect_exit(*shell);
    }
    // One check per start, nothing else.
    EXPECT_EQ(feed_paths(), (std::vector<std::string>{"/updates/latest.json", "/updates/latest.json"}));
}

TEST_F(UpdateTaskRun, closing_the_main_window_while_the_prompt_is_open_ends_the_shell_at_once)
{
    serve_feed("0.3.0", sign(package));
    auto shell = start();
    auto prompt = wait_window(shell->pid(), "Update available", start_timeout);
    ASSERT_TRUE(prompt) << shell->stderr_text();
    const pid_t server = record.events("start").at(0).at("pid").get<pid_t>();

    const auto closed = std::chrono::steady_clock::now();
    close_main_window_and_expect_exit(*shell);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s) << "nothing waits for the blocked task";
    EXPECT_FALSE(wait_for_feed_path(package_path, 500ms));
    expect_untouched();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!process_gone(server) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(process_gone(server));
}

TEST_F(UpdateTaskRun, closing_the_main_window_while_the_feed_never_answers_ends_the_shell_at_once)
{
    serve_routes({{"/updates/latest.json", {{"hang", true}}}});
    auto shell = start();
    ASSERT_TRUE(wait_for_feed_path("/updates/latest.json", start_timeout));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(wait_window(shell->pid(), "Update available", 0ms));

    const auto closed = std::chrono::steady_clock::now();
    close_main_window_and_expect_exit(*shell);
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s) << "nothing waits for the blocked task";
    expect_untouched();
}

TEST_F(UpdateTaskRun, nothing_newer_or_no_feed_shows_nothing_and_changes_nothing)
{
    struct Case {
        const char* name;
        std::optional<std::string> offered;  // none: nothing listens on the feed's port
    };
    for (const Case& c : {Case{"the same version", "0.2.5"}, Case{"an older version", "v0.2.4"},
                          Case{"the feed is down", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        feed.reset();
        if (c.offered)
            serve_feed(*c.offered, sign(package));
        auto shell = start();
        if (c.offered) {
            EXPECT_TRUE(wait_for_feed_path("/updates/latest.json", start_timeout));
        }
        std::this_thread::sleep_for(quiet_wait);
        EXPECT_TRUE(shell->running());
        EXPECT_EQ(windows_of(shell->pid()).size(), 1u) << "only the main window";
        EXPECT_FALSE(wait_window(shell->pid(), "Update available", 0ms));
        expect_untouched();
        EXPECT_FALSE(has_shell_line(shell->stderr_text())) << shell->stderr_text();
        close_main_window_and_expect_exit(*shell);
    }
}

TEST_F(UpdateTaskRun, without_its_update_module_the_shell_runs_on_and_shows_nothing)
{
    // A development build tree that holds the shell and nothing else: the
    // update module is not in its lib/.
    const fs::path tree = tmp.path() / "tree/target/debug";
    fs::create_directories(tree);
    write_text(tree / ".tallyvox-build-lock", "");
    fs::copy_file(test_support::paths::update_feed_shell, tree / "tallyvox");
    serve_feed("0.3.0", sign(package));
    Environment e = env();
    e.set("APPDIR", tree.string());
    auto shell = start({}, e, tree / "tallyvox");
    std::this_thread::sleep_for(quiet_wait);
    EXPECT_TRUE(shell->running());
    EXPECT_EQ(windows_of(shell->pid()).size(), 1u) << "only the main window";
    EXPECT_FALSE(wait_window(shell->pid(), "Update available", 0ms));
    EXPECT_TRUE(feed_paths().empty()) << "the update steps did not run";
    expect_untouched();
    EXPECT_FALSE(has_shell_line(shell->stderr_text())) << shell->stderr_text();
    close_main_window_and_expect_exit(*shell);
}

namespace {

// A package that is downloaded on consent and then refused: the shell runs on
// as it was, says nothing and installs nothing.
struct RefusedPackage {
    const char* name;
    // The bytes served, when not the new version's.
    std::optional<std::string> package;
    // The signature is over other bytes than the package's.
    bool signs_other_bytes = false;
    std::string trusted_comment;
};

const RefusedPackage refused_packages[] = {
    // A signature by the right key, of other bytes.
    {.name = "a_package_whose_signature_does_not_verify_is_not_installed", .signs_other_bytes = true},
    // Signed by the release key and served under the AppImage's key: the
    // signature verifies, but a .deb is no AppImage and must not take its place.
    {.name = "a_signed_debian_package_offered_to_the_appimage_is_not_installed",
     .package = "!<arch>\ndebian-binary   4         `\n2.0\n" + std::string(4096, 'd')},
    // The old release's own bytes and signature, offered under a newer number.
    {.name = "an_older_release_signed_as_0_1_0_and_offered_as_0_3_0_is_downloaded_and_not_installed",
     .package = "#!/bin/sh\n# Tallyvox 0.1.0, with a hole\n: > \"$UPDATETASK_OUT/done\"\n",
     .trusted_comment = "Tallyvox 0.1.0 Tallyvox-0.1.0-x86_64.AppImage"},
};

class RefusedPackageRun : public UpdateTaskRun {
public:
    explicit RefusedPackageRun(const RefusedPackage& row) : row_(row) {}

    void TestBody() override
    {
        if (row_.package)
            write_text(package, *row_.package);
        fs::path signed_file = package;
        if (row_.signs_other_bytes) {
            signed_file = tmp.path() / "other";
            write_text(signed_file, "#!/bin/sh\n");
        }
        serve_feed("0.3.0", sign(signed_file, row_.trusted_comment));
        auto shell = start();
        auto prompt = wait_window(shell->pid(), "Update available", start_timeout);
        ASSERT_TRUE(prompt) << shell->stderr_text();
        press(*prompt, "Return");

        ASSERT_TRUE(wait_for_feed_path(package_path, 20s)) << "the package is downloaded";
        EXPECT_TRUE(wait_window_gone(shell->pid(), "Update available", 10s));
        std::this_thread::sleep_for(quiet_wait);
        EXPECT_TRUE(shell->running()) << "no restart";
        EXPECT_EQ(windows_of(shell->pid()).size(), 1u) << "no message about it";
        expect_untouched();
        EXPECT_EQ(record.events("start").size(), 1u);
        EXPECT_FALSE(has_shell_line(shell->stderr_text())) << shell->stderr_text();
        close_main_window_and_expect_exit(*shell);
    }

private:
    const RefusedPackage& row_;
};

// One test a row, each under the name it had as a test of its own.
const bool refused_packages_registered = [] {
    for (const RefusedPackage& row : refused_packages)
        ::testing::RegisterTest("UpdateTaskRun", row.name, nullptr, nullptr, __FILE__, __LINE__,
                                [&row]() -> UpdateTaskRun* { return new RefusedPackageRun(row); });
    return true;
}();

}  // namespace

TEST_F(UpdateTaskRun, a_package_bound_to_the_offered_version_installs_and_relaunches)
{
    // The manifest's "v" does not count against the signed version.
    serve_feed("v0.3.0", sign(package, "Tallyvox 0.3.0 Tallyvox-0.3.0-x86_64.AppImage"));
    auto shell = start({"--bound"});
    auto prompt = wait_window(shell->pid(), "Update available", start_timeout);
    ASSERT_TRUE(prompt) << shell->stderr_text();
    press(*prompt, "Return");
    EXPECT_EQ(shell->wait_exit(exit_timeout), 0) << shell->stderr_text();

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(out / "done") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(out / "done")) << "the new version did not start; shell stderr:\n" << shell->stderr_text();
    EXPECT_EQ(read_file(appimage), new_appimage);
    EXPECT_EQ(read_file(out / "args"), appimage.string() + '\0' + "--bound" + '\0');
    EXPECT_FALSE(fs::exists(out / "old-version-ran"));
    EXPECT_FALSE(has_shell_line(shell->stderr_text())) << shell->stderr_text();
}

namespace {

// Makes the directory of the installed AppImage one this user cannot write:
// its mode for a user, a read-only mount for root (whom no mode stops), in a
// mount namespace of this test process's own, which the shell inherits. An
// empty result when done, else why not.
std::string make_read_only(const fs::path& dir, const std::string& content)
{
    if (::geteuid() != 0) {
        fs::permissions(dir, fs::perms(0555));
        return {};
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "no private mount namespace for a read-only directory";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
        return "cannot mount a directory of our own";
    write_text(dir / "Tallyvox.AppImage", content);
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return "cannot remount the directory read-only";
    return {};
}

void undo_read_only(const fs::path& dir)
{
    if (::geteuid() != 0)
        fs::permissions(dir, fs::perms::owner_all);
    else
        ::umount2(dir.c_str(), MNT_DETACH);
}

}  // namespace

TEST_F(UpdateTaskRun, an_appimage_in_a_directory_this_user_cannot_write_gets_no_prompt_and_no_download)
{
    serve_feed("0.3.0", sign(package));
    const std::string why = make_read_only(appimage.parent_path(), old_appimage);
    if (!why.empty())
        GTEST_SKIP() << why;
    Environment environment = env();
    environment.set("TALLYVOX_LOG", "update");
    auto shell = start({}, environment);
    ASSERT_TRUE(wait_for_feed_path("/updates/latest.json", start_timeout));
    std::this_thread::sleep_for(quiet_wait);
    EXPECT_FALSE(wait_window(shell->pid(), "Update available", 0ms));
    const auto paths = feed_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), package_path), 0) << "nothing downloaded";
    EXPECT_EQ(read_file(appimage), old_appimage);
    // The diagnostic log asked for says why.
    const std::string log = shell->stderr_text();
    EXPECT_NE(log.find("[shell] update: offered 0.3.0"), std::string::npos) << log;
    // On a read-only mount the file is refused first, by mode the directory.
    const std::string refused =
        "[shell] update: not offered, this installation cannot be replaced: IoError: cannot "
        "write the AppImage's ";
    const auto at = log.find(refused);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(
        log.compare(log.find('`', at) + 1, appimage.parent_path().string().size(), appimage.parent_path().string()), 0)
        << log;
    EXPECT_EQ(log.find("asking the user"), std::string::npos) << log;
    close_main_window_and_expect_exit(*shell);
    undo_read_only(appimage.parent_path());
}

TEST_F(UpdateTaskRun, a_deb_installation_without_pkexec_or_sudo_on_path_gets_no_prompt_and_no_download)
{
    // A .deb-marked copy of the shell, with a PATH that holds neither
    // pkexec nor sudo (nor anything else), offered a .deb.
    // It lies in a development build tree of its own, beside the update module
    // it loads from there.
    const fs::path copy = tmp.path() / "deb/target/debug/tallyvox";
    fs::create_directories(copy.parent_path() / "lib");
    write_text(copy.parent_path() / ".tallyvox-build-lock", "");
    fs::copy_file(test_support::paths::update_feed_shell, copy);
    fs::copy_file(test_support::paths::update_module, copy.parent_path() / "lib/tallyvox-update.so");
    ASSERT_EQ(run({test_support::paths::marker_tool, copy.string(), "deb"}), 0);
    const fs::path empty_bin = tmp.path() / "empty-bin";
    fs::create_directories(empty_bin);
    write_text(package, "!<arch>\ndebian-binary   4         `\n2.0\n" + std::string(4096, 'd'));
    const std::string signature = sign(package);
    const nlohmann::json entry = {{"url", "https://127.0.0.1:" + std::to_string(feed_port) + package_path},
                                  {"signature", signature}};
    const nlohmann::json manifest = {
        {"version", "0.3.0"}, {"pub_date", "2026-12-01T12:00:00Z"}, {"platforms", {{"linux-x86_64-deb", entry}}}};
    serve_routes({
        {"/updates/latest.json", {{"body", manifest.dump()}, {"headers", {{"Content-Type", "application/json"}}}}},
        {package_path, {{"bodyFile", package.string()}}},
    });

    Environment environment = env();
    environment.unset("APPIMAGE")
        .unset("APPDIR")
        .set("PATH", empty_bin.string())
        .set("NODE_BIN", test_support::paths::node)
        .set("TALLYVOX_LOG", "update");
    auto shell = std::make_unique<Child>(start_shell(copy, environment, tmp.path(), {}, cwd));
    ASSERT_TRUE(wait_for_feed_path("/updates/latest.json", start_timeout)) << shell->stderr_text();
    ASSERT_TRUE(wait_window(shell->pid(), "Tallyvox", start_timeout)) << shell->stderr_text();
    std::this_thread::sleep_for(quiet_wait);
    EXPECT_FALSE(wait_window(shell->pid(), "Update available", 0ms));
    const auto paths = feed_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), package_path), 0) << "nothing downloaded";
    const std::string log = shell->stderr_text();
    EXPECT_NE(log.find("[shell] update: not offered, this installation cannot be replaced: PackageInstallerFailed: "
                       "neither pkexec nor sudo is on PATH"),
              std::string::npos)
        << log;
    close_main_window_and_expect_exit(*shell);
}
