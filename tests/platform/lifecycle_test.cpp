// The window shell end to end, start-up, run events and managed state: the probe application under a real
// X server with real WebKit, driven and observed from outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/platform/platform_test.h"
#include "tests/platform/run.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/paths.h"
#include "tests/support/test_servers.h"

using namespace std::chrono_literals;
using namespace platform_tests;

// ---- Start-up, run events, state ----

class Lifecycle : public ::testing::Test {
protected:
    // gtest calls this once, before the first test of the fixture, so one probe run serves every
    // test below and they all read the same outcome_. Tests must therefore only read it. With no
    // display the run is left out and outcome_ stays default-constructed.
    static void SetUpTestSuite()
    {
        if (has_display())
            outcome_ = probe::run(probe_path, {"lifecycle"}, gui_env());
    }
    // A skip in SetUp keeps the test body from running, so no test judges the empty outcome_ left
    // when there was no display.
    void SetUp() override { REQUIRE_DISPLAY(); }
    static const std::string& out() { return outcome_.out; }
    static probe::Outcome outcome_;
};
// A static data member that is not inline needs this one definition outside the class.
probe::Outcome Lifecycle::outcome_;

TEST_F(Lifecycle, hook_runs_once_on_the_main_thread_before_ready)
{
    // Comparing the whole list checks the count along with the text: a second "hook " line would
    // make the vector longer and fail.
    EXPECT_EQ(probe::lines_starting(out(), "hook "), std::vector<std::string>{"hook main_thread=1 runs=1"});
    EXPECT_EQ(probe::lines_starting(out(), "event ready"), std::vector<std::string>{"event ready main_thread=1"});
    EXPECT_LT(position(out(), "on_build quillmoor.tallyvox"), position(out(), "hook "));
    EXPECT_LT(position(out(), "hook "), position(out(), "event ready"));
}

TEST_F(Lifecycle, exit_request_from_a_worker_gives_exit_requested_then_exit_and_becomes_the_status)
{
    // The 7 here is the same 7 as in the exit-requested line below: the code asked for is the one
    // the process ends with.
    EXPECT_EQ(outcome_.status, 7) << outcome_.out << outcome_.err;
    // The worker may not get to report before the process has ended.
    EXPECT_EQ(position(out(), "request_exit refused"), std::string::npos);
    const auto requested = position(out(), "event exit-requested 7 main_thread=1");
    const auto exit = position(out(), "event exit main_thread=1");
    // Both positions must be found before they are compared. npos is the largest value of its
    // type, so a missing exit line would satisfy the less-than below.
    ASSERT_NE(requested, std::string::npos) << out();
    ASSERT_NE(exit, std::string::npos) << out();
    EXPECT_LT(requested, exit);
    // The space after "exit" keeps "event exit-requested" out of the count.
    EXPECT_EQ(probe::lines_starting(out(), "event exit ").size(), 1u);
}

TEST_F(Lifecycle, managed_state_is_found_by_type_and_the_first_value_stays)
{
    EXPECT_NE(position(out(), "state int=42 string=managed text double=none"), std::string::npos) << out();
    EXPECT_NE(position(out(), "service fixture=found dialog=found nosuch=missing"), std::string::npos) << out();
}

TEST_F(Lifecycle, local_content_scheme_serves_the_embedded_page)
{
    const std::string page = "<!doctype html><meta charset=utf8><title>loading</title><body>starting\u2026</body>";
    // size() counts bytes, not characters: the ellipsis takes three bytes in UTF-8, so 78
    // characters give 80. The "served 80" line is checked against the same number.
    ASSERT_EQ(page.size(), 80u);
    EXPECT_NE(position(out(), "loaded tallyvox://localhost/"), std::string::npos) << out() << outcome_.err;
    EXPECT_NE(position(out(), "served 80 " + page), std::string::npos) << out();
    EXPECT_NE(position(out(), "title loading"), std::string::npos) << out();
    // This is the parsed document written out again, not the bytes served: the parser has added
    // the html and head elements and the attribute has gained quotes.
    EXPECT_NE(
        position(
            out(),
            "html <html><head><meta charset=\"utf8\"><title>loading</title></head><body>starting\u2026</body></html>"),
        std::string::npos)
        << out();
}

TEST_F(Lifecycle, window_content_area_is_the_inner_size)
{
    // 820 wide and 640 high, not the reverse, and the window is no larger.
    EXPECT_NE(position(out(), "content 820x640 window 820x640"), std::string::npos) << out();
}

TEST_F(Lifecycle, windows_carry_the_app_id_as_class_and_the_default_icon)
{
    EXPECT_NE(position(out(), "wm_class quillmoor.tallyvox quillmoor.tallyvox"), std::string::npos) << out();
    EXPECT_NE(position(out(), "default icon 32x32 own icon none"), std::string::npos) << out();
}

TEST_F(Lifecycle, window_takes_over_the_prewarmed_web_view_and_labels_are_unique)
{
    EXPECT_NE(position(out(), "window reuses prewarmed view=yes"), std::string::npos) << out();
    EXPECT_NE(position(out(), "second main: a window labelled \"main\" already exists"), std::string::npos) << out();
    // Built on the main thread for a caller on another one.
    EXPECT_NE(position(out(), "worker window: built"), std::string::npos) << out();
}

TEST(Startup, failing_hook_ends_the_process_with_101_and_no_ready)
{
    REQUIRE_DISPLAY();
    auto outcome = probe::run(probe_path, {"failing-hook"}, gui_env());
    EXPECT_EQ(outcome.status, 101);
    EXPECT_NE(outcome.err.find("Failed to setup app: error encountered during setup hook: no server today\n"),
              std::string::npos)
        << outcome.err;
    // The prefix covers ready, exit-requested and exit alike, so a failing hook must leave no run
    // event at all.
    EXPECT_TRUE(probe::lines_starting(outcome.out, "event ").empty()) << outcome.out;
}

TEST(Startup, service_build_error_names_the_service)
{
    auto outcome = probe::run(probe_path, {"build-error"}, gui_env());
    EXPECT_EQ(outcome.status, 3);
    EXPECT_NE(outcome.out.find("build failed: fixture: settings rejected"), std::string::npos) << outcome.out;
    // The build error has to come before the setup hook gets its turn.
    EXPECT_EQ(outcome.out.find("hook "), std::string::npos);
}

TEST(Startup, closing_the_last_window_ends_the_loop_with_status_0)
{
    REQUIRE_DISPLAY();
    auto outcome = probe::run(probe_path, {"close-window"}, gui_env());
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const auto requested = position(outcome.out, "event exit-requested 0");
    const auto exit = position(outcome.out, "event exit ");
    ASSERT_NE(requested, std::string::npos) << outcome.out;
    ASSERT_NE(exit, std::string::npos) << outcome.out;
    EXPECT_LT(requested, exit);
}

TEST(Startup, start_records_the_arguments_and_only_valid_text_in_appimage)
{
    // The environment is passed without gui_env. The last argument is empty and must still be
    // recorded, as "arg " with nothing after it, and "two words" must stay one argument. The byte
    // 0xff cannot occur in valid UTF-8.
    auto outcome =
        probe::run(probe_path, {"start-args", "one", "two words", ""}, {{"APPIMAGE", std::string("/tmp/bad\xff")}});
    EXPECT_EQ(probe::lines_starting(outcome.out, "arg "),
              (std::vector<std::string>{"arg " + probe_path, "arg start-args", "arg one", "arg two words", "arg "}));
}
