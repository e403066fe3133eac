// The update task with stand-in steps: what it calls, in which order, with
// what, and that each way out is quiet.
#include "update/task.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace update;

namespace {

UpdateError failure(UpdateErrorKind kind)
{
    return {kind, std::string(kind_name(kind))};
}

OfferedUpdate offer(std::string version)
{
    OfferedUpdate offered{.download_url = *base::Url::parse("https://127.0.0.1/pkg.AppImage")};
    offered.version = std::move(version);
    offered.installation_path = "/opt/Tallyvox.AppImage";
    return offered;
}

// Every step writes what it was called with into `calls`; each can be told to fail.
struct Script {
    std::vector<std::string> calls;
    std::optional<UpdateError> checker_error, check_error, download_error, install_error;
    bool offers = true;
    std::string offered_version = "0.3.0";
    bool answer = true;
    std::vector<std::uint8_t> package{'n', 'e', 'w'};
    CheckerInputs seen_inputs;

    UpdateTaskDeps deps()
    {
        UpdateTaskDeps d;
        d.build_checker = [this](const UpdateSettings& settings, CheckerInputs inputs) -> Result<UpdateChecker> {
            calls.push_back("build_checker " + settings.pubkey);
            seen_inputs = std::move(inputs);
            if (checker_error)
                return std::unexpected(*checker_error);
            return UpdateChecker{.settings = settings};
        };
        d.check = [this](const UpdateChecker& checker) -> Result<std::optional<OfferedUpdate>> {
            calls.push_back("check " + checker.settings.pubkey);
            if (check_error)
                return std::unexpected(*check_error);
            if (!offers)
                return std::optional<OfferedUpdate>();
            return offer(offered_version);
        };
        d.ask = [this](std::string_view title, std::string_view text, std::string_view ok, std::string_view cancel) {
            calls.push_back("ask " + std::string(title) + "|" + std::string(text) + "|" + std::string(ok) + "|" +
                            std::string(cancel));
            return answer;
        };
        d.download = [this](const OfferedUpdate& offered, DownloadChunkCallback on_chunk,
                            std::function<void()> on_finished) -> Result<std::vector<std::uint8_t>> {
            calls.push_back("download " + offered.version);
            // The task's callbacks must take anything and do nothing.
            if (!on_chunk || !on_finished)
                calls.push_back("missing callback");
            on_chunk(3, std::nullopt);
            on_chunk(3, 6);
            on_finished();
            if (download_error)
                return std::unexpected(*download_error);
            return package;
        };
        d.install = [this](const OfferedUpdate& offered, std::span<const std::uint8_t> bytes) -> Result<void> {
            calls.push_back("install " + offered.installation_path.string() + " " +
                            std::string(bytes.begin(), bytes.end()));
            if (install_error)
                return std::unexpected(*install_error);
            return {};
        };
        d.restart = [this] { calls.push_back("restart"); };
        return d;
    }
};

const std::string prompt =
    "ask Update available|Tallyvox 0.3.0 is available.\n\nWould you like to update now? The app will restart "
    "to apply it.|Update|Later";

UpdateTaskEnd run(Script& script)
{
    UpdateSettings settings{.pubkey = "KEY"};
    CheckerInputs inputs{.current_version = *base::Version::parse("0.2.5"),
                         .app_name = "Tallyvox",
                         .process_args = {"/opt/tallyvox", "--flag"},
                         .executable_path = "/opt/tallyvox"};
    return run_update_task(settings, std::move(inputs), script.deps());
}

// Whatever the task did went nowhere a user would see.
class Quiet : public ::testing::Test {
protected:
    void SetUp() override
    {
        old_out_ = std::cout.rdbuf(out_.rdbuf());
        old_err_ = std::cerr.rdbuf(err_.rdbuf());
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
        std::cout.rdbuf(old_out_);
        std::cerr.rdbuf(old_err_);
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

TEST_F(UpdateTask, consent_runs_every_step_once_in_order_and_restarts)
{
    Script script;
    EXPECT_EQ(run(script), UpdateTaskEnd::Restarted);
    EXPECT_EQ(script.calls, (std::vector<std::string>{"build_checker KEY", "check KEY", prompt, "download 0.3.0",
                                                      "install /opt/Tallyvox.AppImage new", "restart"}));
    // The checker is given what the application recorded at start.
    EXPECT_EQ(script.seen_inputs.app_name, "Tallyvox");
    EXPECT_EQ(script.seen_inputs.process_args, (std::vector<std::string>{"/opt/tallyvox", "--flag"}));
}

TEST_F(UpdateTask, the_prompt_shows_the_offered_version_text)
{
    EXPECT_EQ(update_prompt_text("1.0.0-rc.1+build.5"),
              "Tallyvox 1.0.0-rc.1+build.5 is available.\n\nWould you like to update now? The app will restart "
              "to apply it.");
}

TEST_F(UpdateTask, refusal_downloads_nothing)
{
    Script script;
    script.answer = false;
    EXPECT_EQ(run(script), UpdateTaskEnd::Declined);
    EXPECT_EQ(script.calls, (std::vector<std::string>{"build_checker KEY", "check KEY", prompt}));
}

TEST_F(UpdateTask, each_failure_ends_the_task_at_its_step)
{
    struct Case {
        const char* name;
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
        {"download status", [](Script& s) { s.download_error = failure(UpdateErrorKind::DownloadStatusError); },
         UpdateTaskEnd::DownloadFailed, 4},
        {"bad signature", [](Script& s) { s.download_error = failure(UpdateErrorKind::SignatureError); },
         UpdateTaskEnd::DownloadFailed, 4},
        {"install failed", [](Script& s) { s.install_error = failure(UpdateErrorKind::TempDirOnOtherDevice); },
         UpdateTaskEnd::InstallFailed, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        c.arrange(script);
        EXPECT_EQ(run(script), c.end);
        ASSERT_EQ(script.calls.size(), c.calls);
        EXPECT_NE(script.calls.back(), "restart");
    }
}

TEST_F(UpdateTask, the_real_checker_refuses_settings_without_endpoints_before_any_prompt)
{
    // Only the prompt and the restart are stand-ins: the first step is real.
    Script script;
    UpdateTaskDeps deps = script.deps();
    deps.build_checker = build_update_checker;
    deps.check = update::check;
    CheckerInputs inputs{.current_version = *base::Version::parse("0.2.5"), .executable_path = "/opt/tallyvox"};
    EXPECT_EQ(run_update_task(UpdateSettings{.pubkey = "KEY"}, std::move(inputs), deps), UpdateTaskEnd::CheckerFailed);
    EXPECT_TRUE(script.calls.empty());

    CheckerInputs without_path{.current_version = *base::Version::parse("0.2.5")};
    UpdateSettings with_endpoint{.endpoints = {*base::Url::parse("https://127.0.0.1:9/latest.json")}, .pubkey = "K"};
    EXPECT_EQ(run_update_task(with_endpoint, std::move(without_path), deps), UpdateTaskEnd::CheckerFailed);
    EXPECT_TRUE(script.calls.empty());
}
