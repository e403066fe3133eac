// The update task with stand-in steps: what it calls, in which order, with
// what, and that each way out is quiet.
#include "update/task.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

using namespace update;
namespace fs = std::filesystem;

namespace {

// The message is just the kind's name. That is enough where only the way out and the number of
// calls are compared; the log test builds its own errors with a message that differs from the
// kind.
UpdateError failure(UpdateErrorKind kind)
{
    return {kind, std::string(kind_name(kind))};
}

OfferedUpdate offer(std::string version)
{
    // A signed URL, as object stores give them: its token is no one's to see.
    OfferedUpdate offered{
        .release = {.download_url = *base::Url::parse("https://127.0.0.1/pkg.AppImage?X-Amz-Signature=secret")}};
    // Set by hand because no manifest is parsed here; the log test expects both versions in one
    // line, "offered 0.3.0 (running 0.2.5)".
    offered.release.version = std::move(version);
    offered.release.current_version = "0.2.5";
    offered.installation.path = "/opt/Tallyvox.AppImage";
    return offered;
}

// Every step writes what it was called with into `calls`; each can be told to fail.
struct Script {
    // One entry per step that ran: the step's name, then the arguments the tests care about. Tests
    // compare these strings whole, so a change to an entry's wording must be made in the
    // expectations too.
    std::vector<std::string> calls;
    // A step records its call before it looks at its error, so the failing step is itself the last
    // entry in `calls`.
    std::optional<UpdateError> checker_error, check_error, replaceable_error, download_error, install_error;
    // False makes the check succeed with an empty optional: there is no update, which is a
    // different way out from a check that failed.
    bool offers = true;
    std::string offered_version = "0.3.0";
    bool answer = true;
    // Three bytes that read as text: they show up as "new" in the install entry and as "3 verified
    // bytes" in the log.
    std::vector<std::uint8_t> package{'n', 'e', 'w'};
    CheckerInputs seen_inputs;

    // The lambdas hold `this` and read the fields when a step runs, not when deps() is called. The
    // Script must therefore outlive the returned deps and stay where it is. The log is not set
    // here, so tests that pass these deps unchanged also show that the task runs without one.
    UpdateTaskDeps deps()
    {
        UpdateTaskDeps d;
        d.build_checker = [this](const UpdateSettings& settings, CheckerInputs inputs) -> Result<UpdateChecker> {
            calls.push_back("build_checker " + settings.pubkey);
            seen_inputs = std::move(inputs);
            // Looked at only after the inputs were moved into seen_inputs, so a test can inspect
            // them whichever way the step ends.
            if (checker_error)
                return std::unexpected(*checker_error);
            // The settings travel inside the checker, which is how the next entry, "check KEY",
            // shows that the task hands this same checker on.
            return UpdateChecker{.settings = settings};
        };
        d.check = [this](const UpdateChecker& checker) -> Result<std::optional<OfferedUpdate>> {
            calls.push_back("check " + checker.settings.pubkey);
            if (check_error)
                return std::unexpected(*check_error);
            // The empty optional is spelled out with its type so that it becomes a successful
            // Result holding no offer.
            if (!offers)
                return std::optional<OfferedUpdate>();
            return offer(offered_version);
        };
        d.replaceable = [this](const OfferedUpdate& offered) -> Result<void> {
            calls.push_back("replaceable " + offered.installation.path.string());
            if (replaceable_error)
                return std::unexpected(*replaceable_error);
            return {};
        };
        d.ask = [this](std::string_view title, std::string_view text, std::string_view ok, std::string_view cancel) {
            // Title, text and both button labels go into one entry, parted by '|', so a single
            // comparison with `prompt` covers everything the user would read.
            calls.push_back("ask " + std::string(title) + "|" + std::string(text) + "|" + std::string(ok) + "|" +
                            std::string(cancel));
            return answer;
        };
        d.download = [this](const OfferedUpdate& offered, DownloadChunkCallback on_chunk,
                            std::function<void()> on_finished) -> Result<std::vector<std::uint8_t>> {
            calls.push_back("download " + offered.release.version);
            // The task's callbacks must take anything and do nothing.
            if (!on_chunk || !on_finished)
                calls.push_back("missing callback");
            // The chunk callback is called once with an empty second argument and once with 6, so
            // the task has to cope with both. This happens before the error is looked at, so a
            // failed download has reported progress too.
            on_chunk(3, std::nullopt);
            on_chunk(3, 6);
            on_finished();
            if (download_error)
                return std::unexpected(*download_error);
            return package;
        };
        d.install = [this](const OfferedUpdate& offered, std::span<const std::uint8_t> bytes) -> Result<void> {
            // Writing the bytes out as text ties this step to the download: the entry ends in
            // "new" only if the package arrived here unchanged.
            calls.push_back("install " + offered.installation.path.string() + " " +
                            std::string(bytes.begin(), bytes.end()));
            if (install_error)
                return std::unexpected(*install_error);
            return {};
        };
        // Unlike a real restart this returns, so the task can go on to report
        // UpdateTaskEnd::Restarted to the test.
        d.restart = [this] { calls.push_back("restart"); };
        return d;
    }
};

const std::string prompt =
    "ask Update available|Tallyvox 0.3.0 is available.\n\nWould you like to update now? The app will restart "
    "to apply it.|Update|Later";

// Takes the script by reference because the callers read its calls after the task has ended.
UpdateTaskEnd run(Script& script)
{
    UpdateSettings settings{.pubkey = "KEY"};
    CheckerInputs inputs{.current_version = *base::Version::parse("0.2.5"),
                         .executable_path = "/opt/tallyvox",
                         .installation = {.app_name = "Tallyvox", .process_args = {"/opt/tallyvox", "--flag"}}};
    return run_update_task(settings, std::move(inputs), script.deps());
}

// Whatever the task did went nowhere a user would see.
class Quiet : public ::testing::Test {
protected:
    // Two nets are needed. Swapping the stream buffers catches what is written through std::cout
    // and std::cerr, and gtest's capture catches what goes straight to the stderr descriptor, such
    // as fprintf from C code.
    void SetUp() override
    {
        // rdbuf hands back the buffer it replaces, which is kept so that TearDown can restore it.
        old_out_ = std::cout.rdbuf(out_.rdbuf());
        old_err_ = std::cerr.rdbuf(err_.rdbuf());
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        // The streams get their own buffers back before anything is compared: out_ and err_ die
        // with the fixture, and std::cout and std::cerr must not be left pointing into them.
        std::cout.rdbuf(old_out_);
        std::cerr.rdbuf(old_err_);
        // Fetching the text also ends the capture, which has to happen before another capture can
        // begin.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(out_.str(), "");
        EXPECT_EQ(err_.str(), "");
    }

private:
    std::stringstream out_, err_;
    std::streambuf* old_out_ = nullptr;
    std::streambuf* old_err_ = nullptr;
};

using UpdateTask = Quiet;

}  // namespace

// Comparing the whole list catches an extra, repeated or reordered call as well as a missing one.
TEST_F(UpdateTask, consent_runs_every_step_once_in_order_and_restarts)
{
    Script script;
    EXPECT_EQ(run(script), UpdateTaskEnd::Restarted);
    EXPECT_EQ(script.calls,
              (std::vector<std::string>{"build_checker KEY", "check KEY", "replaceable /opt/Tallyvox.AppImage", prompt,
                                        "download 0.3.0", "install /opt/Tallyvox.AppImage new", "restart"}));
    // The checker is given what the application recorded at start.
    EXPECT_EQ(script.seen_inputs.installation.app_name, "Tallyvox");
    EXPECT_EQ(script.seen_inputs.installation.process_args, (std::vector<std::string>{"/opt/tallyvox", "--flag"}));
}

// A pre-release and build suffix must reach the user as it stands, neither cut off nor normalised.
TEST_F(UpdateTask, the_prompt_shows_the_offered_version_text)
{
    EXPECT_EQ(update_prompt_text("1.0.0-rc.1+build.5"),
              "Tallyvox 1.0.0-rc.1+build.5 is available.\n\nWould you like to update now? The app will restart "
              "to apply it.");
}

// The list ends with the prompt, so after "Later" there is no download, no install and no restart.
TEST_F(UpdateTask, refusal_downloads_nothing)
{
    Script script;
    script.answer = false;
    EXPECT_EQ(run(script), UpdateTaskEnd::Declined);
    EXPECT_EQ(script.calls, (std::vector<std::string>{"build_checker KEY", "check KEY",
                                                      "replaceable /opt/Tallyvox.AppImage", prompt}));
}

// The number of calls pins the step at which the task stopped. For a bad signature these are
// build_checker, check, replaceable, ask and download, which makes 5; a failed install adds one
// more.
TEST_F(UpdateTask, each_failure_ends_the_task_at_its_step)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough, since these lambdas capture nothing and change only
        // the Script they are given.
        void (*arrange)(Script&);
        UpdateTaskEnd end;
        std::size_t calls;  // how many steps ran, the failing one included
    };
    const Case cases[] = {
        {"no endpoints", [](Script& s) { s.checker_error = failure(UpdateErrorKind::NoEndpointsConfigured); },
         UpdateTaskEnd::CheckerFailed, 1},
        {"no executable path", [](Script& s) { s.checker_error = failure(UpdateErrorKind::IoError); },
         UpdateTaskEnd::CheckerFailed, 1},
        {"feed unreachable", [](Script& s) { s.check_error = failure(UpdateErrorKind::HttpClientError); },
         UpdateTaskEnd::CheckFailed, 2},
        {"bad manifest", [](Script& s) { s.check_error = failure(UpdateErrorKind::InvalidManifest); },
         UpdateTaskEnd::CheckFailed, 2},
        {"no platform entry", [](Script& s) { s.check_error = failure(UpdateErrorKind::NoMatchingPlatform); },
         UpdateTaskEnd::CheckFailed, 2},
        {"nothing newer", [](Script& s) { s.offers = false; }, UpdateTaskEnd::NoUpdate, 2},
        // No prompt and no download for what could not be installed anyway.
        {"not replaceable", [](Script& s) { s.replaceable_error = failure(UpdateErrorKind::IoError); },
         UpdateTaskEnd::NotReplaceable, 3},
        {"download status", [](Script& s) { s.download_error = failure(UpdateErrorKind::DownloadStatusError); },
         UpdateTaskEnd::DownloadFailed, 5},
        {"bad signature", [](Script& s) { s.download_error = failure(UpdateErrorKind::SignatureError); },
         UpdateTaskEnd::DownloadFailed, 5},
        {"install failed", [](Script& s) { s.install_error = failure(UpdateErrorKind::TempDirOnOtherDevice); },
         UpdateTaskEnd::InstallFailed, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        c.arrange(script);
        EXPECT_EQ(run(script), c.end);
        // This must be an ASSERT: it leaves the test on a mismatch, so back() below is not reached
        // with an empty list.
        ASSERT_EQ(script.calls.size(), c.calls);
        EXPECT_NE(script.calls.back(), "restart");
    }
}

TEST_F(UpdateTask, the_real_checker_refuses_settings_without_endpoints_before_any_prompt)
{
    // Only the prompt and the restart are stand-ins: the first step is real.
    Script script;
    // The two assignments below replace recording lambdas, so `calls` no longer shows those steps.
    // That it stays empty means that replaceable, the prompt and everything after them did not
    // run.
    UpdateTaskDeps deps = script.deps();
    deps.build_checker = build_update_checker;
    deps.check = update::check;
    CheckerInputs inputs{.current_version = *base::Version::parse("0.2.5"), .executable_path = "/opt/tallyvox"};
    EXPECT_EQ(run_update_task(UpdateSettings{.pubkey = "KEY"}, std::move(inputs), deps), UpdateTaskEnd::CheckerFailed);
    EXPECT_TRUE(script.calls.empty());

    // The opposite lack: an endpoint is there but the executable path is left empty. The task must
    // again stop at the first step, so nothing is asked of the address given here.
    CheckerInputs without_path{.current_version = *base::Version::parse("0.2.5")};
    UpdateSettings with_endpoint{.endpoints = {*base::Url::parse("https://127.0.0.1:9/latest.json")}, .pubkey = "K"};
    EXPECT_EQ(run_update_task(with_endpoint, std::move(without_path), deps), UpdateTaskEnd::CheckerFailed);
    EXPECT_TRUE(script.calls.empty());
}

namespace {

// A directory holding an AppImage that this user cannot write: its mode for
// a user, a read-only mount in a mount namespace of this test's own for root
// (whom no mode stops). Empty `skip` when it could be made.
struct ReadOnlyInstallation {
    // Declared first and so destroyed last: the destructor's body makes the directory writable
    // again, or unmounts it, before TempDir clears it away.
    test_support::TempDir scratch;
    fs::path dir = scratch / "apps";
    fs::path appimage = dir / "Tallyvox.AppImage";
    // Holds the reason when the setup failed. The constructor cannot skip the test itself, so the
    // test has to look here before it uses the paths.
    std::string skip;

    ReadOnlyInstallation()
    {
        fs::create_directories(dir);
        if (::geteuid() != 0) {
            // The file has to be written first, because nothing can be created in the directory
            // once its mode is 0555.
            std::ofstream(appimage) << "old";
            fs::permissions(dir, fs::perms(0555));
            return;
        }
        // Each test case runs in a process of its own, so the namespace ends with it.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
            // Reached at the first of the three calls that fails, as || stops there. The order
            // matters: the tmpfs is mounted only once the namespace is this process's own and its
            // mounts are private, so it cannot spread to the rest of the machine.
            skip = "no private mount namespace for a read-only directory";
            return;
        }
        // Written while the tmpfs still takes writes; the remount after it turns the whole mount
        // read-only, file included.
        std::ofstream(appimage) << "old";
        if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            skip = "cannot remount the directory read-only";
    }
    ~ReadOnlyInstallation()
    {
        // Removing the file needs write permission on its directory. For root the tmpfs is
        // detached instead, and if it was never mounted the failing call is simply ignored.
        if (::geteuid() != 0)
            fs::permissions(dir, fs::perms(0755));
        else
            ::umount2(dir.c_str(), MNT_DETACH);
    }
};

// A directory for PATH holding fake programs that do nothing.
fs::path path_with(const test_support::TempDir& scratch, const std::vector<std::string>& programs)
{
    // With no programs the result is an existing but empty directory, which is how the "nothing"
    // cases get a PATH without any helper.
    const fs::path bin = scratch / "bin";
    fs::create_directories(bin);
    for (const std::string& program : programs) {
        // The temporary stream is closed at the end of this statement, so the script is complete
        // before it is made executable.
        std::ofstream(bin / program) << "#!/bin/sh\nexit 0\n";
        fs::permissions(bin / program, fs::perms(0755));
    }
    return bin;
}

}  // namespace

TEST_F(UpdateTask, an_appimage_in_a_directory_this_user_cannot_write_gets_no_prompt_and_no_download)
{
    ReadOnlyInstallation installation;
    // Skipping returns from the test, and the installation's destructor still undoes what was set
    // up.
    if (!installation.skip.empty())
        GTEST_SKIP() << installation.skip;
    Script script;
    UpdateTaskDeps deps = script.deps();
    // The offer has to point at the real file made above, as the real check_replaceable is to
    // judge it. This replacement records nothing.
    deps.check = [&](const UpdateChecker&) -> Result<std::optional<OfferedUpdate>> {
        OfferedUpdate offered = offer("0.3.0");
        offered.installation.kind = config::PackagingKind::AppImage;
        offered.installation.path = installation.appimage;
        return offered;
    };
    deps.replaceable = [](const OfferedUpdate& offered) { return check_replaceable(offered); };
    UpdateSettings settings{.pubkey = "KEY"};
    CheckerInputs inputs{.current_version = *base::Version::parse("0.2.5"), .executable_path = "/opt/tallyvox"};
    EXPECT_EQ(run_update_task(settings, std::move(inputs), deps), UpdateTaskEnd::NotReplaceable);
    // Neither replaced step records itself, so build_checker stands alone; an "ask" or "download"
    // entry here would mean the task went on.
    EXPECT_EQ(script.calls, (std::vector<std::string>{"build_checker KEY"}));

    // A file that cannot be written in a directory that can: not offered either.
    test_support::TempDir writable;
    const fs::path file = writable / "Tallyvox.AppImage";
    std::ofstream(file) << "old";
    OfferedUpdate offered = offer("0.3.0");
    offered.installation.kind = config::PackagingKind::AppImage;
    offered.installation.path = file;
    // Accepted first while writable, so the refusal below can only come from the changed mode.
    // That half is left out for root, whom the mode would not stop.
    EXPECT_TRUE(check_replaceable(offered));
    if (::geteuid() != 0) {
        fs::permissions(file, fs::perms(0444));
        auto refused = check_replaceable(offered);
        ASSERT_FALSE(refused);
        // The reason must name the file, as the message is what ends up in the diagnostic log.
        EXPECT_NE(refused.error().message.find(file.string()), std::string::npos) << refused.error().message;
    }
}

TEST_F(UpdateTask, a_package_installation_is_offered_an_update_only_with_pkexec_or_sudo_on_path)
{
    struct Case {
        const char* name;
        config::PackagingKind kind;
        std::vector<std::string> programs;  // what PATH holds
        UpdateTaskEnd end;
    };
    const Case cases[] = {
        {"deb, nothing", config::PackagingKind::Deb, {}, UpdateTaskEnd::NotReplaceable},
        // The dialogs only ever feed sudo: without it they are no way in.
        {"deb, only the dialogs", config::PackagingKind::Deb, {"zenity", "kdialog"}, UpdateTaskEnd::NotReplaceable},
        {"rpm, nothing", config::PackagingKind::Rpm, {}, UpdateTaskEnd::NotReplaceable},
        {"deb, pkexec", config::PackagingKind::Deb, {"pkexec"}, UpdateTaskEnd::Restarted},
        {"deb, sudo", config::PackagingKind::Deb, {"sudo"}, UpdateTaskEnd::Restarted},
        {"rpm, sudo", config::PackagingKind::Rpm, {"sudo"}, UpdateTaskEnd::Restarted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so that a program made for an earlier one cannot be found
        // by a later one.
        test_support::TempDir scratch;
        const std::string path = path_with(scratch, c.programs).string();
        Script script;
        UpdateTaskDeps deps = script.deps();
        // Only the kind is changed. The path stays the AppImage-like one from offer(), and the
        // install entry would show it.
        deps.check = [&](const UpdateChecker&) -> Result<std::optional<OfferedUpdate>> {
            OfferedUpdate offered = offer("0.3.0");
            offered.installation.kind = c.kind;
            return offered;
        };
        // The search path is handed over as an argument, so a pkexec or sudo installed on the test
        // machine has no say and the environment stays untouched.
        deps.replaceable = [&](const OfferedUpdate& offered) { return check_replaceable(offered, path); };
        UpdateSettings settings{.pubkey = "KEY"};
        CheckerInputs inputs{.current_version = *base::Version::parse("0.2.5"), .executable_path = "/opt/tallyvox"};
        EXPECT_EQ(run_update_task(settings, std::move(inputs), deps), c.end);
        // Looks for the exact prompt: a user must be asked when the installation can be replaced,
        // and must not be when it cannot.
        const bool asked = std::find(script.calls.begin(), script.calls.end(), prompt) != script.calls.end();
        EXPECT_EQ(asked, c.end == UpdateTaskEnd::Restarted);
        if (c.end == UpdateTaskEnd::NotReplaceable) {
            EXPECT_EQ(script.calls, (std::vector<std::string>{"build_checker KEY"})) << "no prompt, no download";
        }
    }
}

// The expected texts are starts of lines and must come in order, but other lines may lie between
// them. The "later" case, for instance, begins at "asking the user" and passes over the lines
// before it.
TEST_F(UpdateTask, the_diagnostic_log_has_a_line_per_step_and_the_reason_of_a_failure)
{
    struct Case {
        const char* name;
        void (*arrange)(Script&);
        std::vector<std::string> lines;  // each the start of one line, in order
    };
    const Case cases[] = {
        {"consent",
         [](Script&) {},
         {"building the update checker", "offered 0.3.0 (running 0.2.5): https://127.0.0.1/pkg.AppImage",
          "asking the user", "downloading and verifying https://127.0.0.1/pkg.AppImage",
          "installing 3 verified bytes over /opt/Tallyvox.AppImage", "installed 0.3.0, restarting"}},
        {"feed unreachable",
         [](Script& s) {
             // The message differs from the kind's name on purpose, so the expected line proves
             // that both are logged: "HttpClientError: connection refused".
             s.check_error = UpdateError{UpdateErrorKind::HttpClientError, "connection refused"};
         },
         {"building the update checker", "check failed: HttpClientError: connection refused"}},
        {"not replaceable",
         [](Script& s) {
             s.replaceable_error = UpdateError{UpdateErrorKind::IoError, "read-only"};
         },
         {"building the update checker", "offered 0.3.0",
          "not offered, this installation cannot be replaced: IoError: read-only"}},
        {"later", [](Script& s) { s.answer = false; }, {"asking the user", "the user chose not to update"}},
        {"bad signature",
         [](Script& s) {
             s.download_error = UpdateError{UpdateErrorKind::SignatureError, "bad"};
         },
         {"downloading and verifying", "download failed: SignatureError: bad"}},
        {"install failed",
         [](Script& s) {
             s.install_error = UpdateError{UpdateErrorKind::PackageInstallerFailed, "no"};
         },
         {"installing", "installation failed: PackageInstallerFailed: no"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        c.arrange(script);
        std::vector<std::string> logged;
        UpdateTaskDeps deps = script.deps();
        // The line is copied, since the view need not stay valid after the call returns.
        deps.log = [&](std::string_view line) { logged.emplace_back(line); };
        UpdateSettings settings{.pubkey = "KEY"};
        CheckerInputs inputs{.current_version = *base::Version::parse("0.2.5"), .executable_path = "/opt/tallyvox"};
        (void)run_update_task(settings, std::move(inputs), deps);
        auto at = logged.begin();
        for (const std::string& expected : c.lines) {
            // The search starts at `at`, not at the beginning, which is what enforces the order.
            // Stepping past each match keeps one line from serving two expectations.
            at = std::find_if(at, logged.end(), [&](const std::string& line) { return line.starts_with(expected); });
            ASSERT_NE(at, logged.end()) << "no line \"" << expected << "\" in order";
            ++at;
        }
        // Checks every line, expected or not. A prefix match on the URL would still succeed with
        // the query attached, so it is this loop that shows the token from offer() stays out of
        // the log.
        for (const std::string& line : logged) {
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
            EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        }
    }
}

// The value is a list of areas parted by commas or spaces, compared as whole words and with case.
// So "updates" and "UPDATE" do not count, and "up,date" is two other words.
TEST(UpdateLog, is_asked_for_by_the_area_update_in_tallyvox_log)
{
    struct Case {
        // An empty optional stands for a variable that is not set, as opposed to one set to
        // nothing; both mean no log.
        std::optional<std::string_view> value;
        bool requested;
    };
    const Case cases[] = {
        {std::nullopt, false},    {"", false},        {"update", true},
        {"startup,update", true}, {" update ", true}, {"update startup", true},
        {"updates", false},       {"UPDATE", false},  {"1", false},
        {"up,date", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(update_log_requested(c.value), c.requested) << (c.value ? *c.value : "unset");
}
