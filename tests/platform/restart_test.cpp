// The window shell end to end, restart: the probe application under a real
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

// ---- Restart ----

TEST(Restart, relaunches_the_appimage_with_the_same_arguments_after_exit_and_ends_with_0)
{
    REQUIRE_DISPLAY();
    TempDir dir;
    // This program takes the place of the new instance. The search below expects it to print its
    // arguments in brackets and the directory it was started in.
    auto program = recording_program(dir.path());
    // The space inside "two words" is deliberate: a relaunch that joined the arguments and split
    // them again would print [two] [words], and the search below would not find it.
    auto outcome = probe::run(probe_path, {"restart", "one", "two words"},
                              gui_env({{"APPIMAGE", program.string()}, {"APPDIR", probe_dir().string()}}));
    // A probe killed by a signal or by the 20 second default deadline gives -1, so 0 also says
    // that it ended by itself.
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const auto requested = position(outcome.out, "event exit-requested 2147483647");
    // The trailing space keeps this from matching "event exit-requested", which has a hyphen
    // there.
    const auto exit = position(outcome.out, "event exit ");
    const auto relaunched =
        position(outcome.out, "relaunched [restart] [one] [two words] cwd=" + fs::current_path().string());
    // These must stop the test: npos is the largest size_t, so a missing relaunch line would pass
    // as coming after the exit event.
    ASSERT_NE(requested, std::string::npos) << outcome.out;
    ASSERT_NE(exit, std::string::npos) << outcome.out;
    ASSERT_NE(relaunched, std::string::npos) << outcome.out;
    EXPECT_LT(requested, exit);
    EXPECT_LT(exit, relaunched);
    // The worker prints this only if ProcessService::restart gives control back to it.
    EXPECT_EQ(outcome.out.find("restart returned"), std::string::npos);
}

TEST(Restart, from_a_thread_after_the_loop_ended_relaunches_once_the_exit_event_has_stopped_the_server)
{
    REQUIRE_DISPLAY();
    TempDir dir;
    // The probe writes the server's pid here before it closes its last window, so the file is
    // there by the time the script reads it.
    const auto pid_file = dir.path() / "server.pid";
    // The new instance looks at once whether the old server still runs.
    auto script = dir.path() / "Tallyvox.AppImage";
    // A killed process keeps its /proc entry until its parent reaps it, so state Z counts as gone.
    write_file(
        script,
        "#!/bin/sh\npid=$(cat '" + pid_file.string() +
            "')\n"
            "if [ -e /proc/$pid ] && ! grep -q '^State:.*Z' /proc/$pid/status 2>/dev/null; then\n"
            "  echo 'relaunched with the old server running'\nelse\n  echo 'relaunched after the old server'\nfi\n",
        fs::perms::owner_all);
    auto outcome = probe::run(probe_path, {"restart-late"},
                              gui_env({{"APPIMAGE", script.string()},
                                       {"APPDIR", probe_dir().string()},
                                       {"PROBE_SERVER_PID_FILE", pid_file.string()}}));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    // The exit handler prints yes once it sees the request flag, and no after about 5 seconds (500
    // waits of 10 ms) without it.
    const auto requested = position(outcome.out, "restart requested yes");
    const auto killed = position(outcome.out, "stand-in server killed");
    const auto relaunched = position(outcome.out, "relaunched after the old server");
    ASSERT_NE(requested, std::string::npos) << outcome.out;
    ASSERT_NE(killed, std::string::npos) << outcome.out;
    ASSERT_NE(relaunched, std::string::npos) << outcome.out;
    EXPECT_LT(requested, killed);
    EXPECT_LT(killed, relaunched);
    EXPECT_EQ(outcome.out.find("with the old server running"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("restart returned"), std::string::npos) << outcome.out;
    // One new instance, however the two threads met at the end.
    EXPECT_EQ(outcome.out.find("relaunched", relaunched + 1), std::string::npos) << outcome.out;
}

TEST(Restart, asked_for_while_the_main_thread_is_about_to_end_with_the_loops_status_still_relaunches)
{
    REQUIRE_DISPLAY();
    TempDir dir;
    auto script = dir.path() / "Tallyvox.AppImage";
    // One line for each start, so counting "relaunched" counts new instances.
    write_file(script, "#!/bin/sh\necho relaunched\n", fs::perms::owner_all);
    // Here the probe's hook on the main thread starts the worker after the loop has ended, then
    // waits for the request before it lets the process end.
    auto outcome = probe::run(probe_path, {"restart-at-end"},
                              gui_env({{"APPIMAGE", script.string()}, {"APPDIR", probe_dir().string()}}));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const auto about_to_end = position(outcome.out, "main thread about to end");
    ASSERT_NE(about_to_end, std::string::npos) << outcome.out;
    // Relaunched by whichever thread ended the process: the restarting one,
    // or the main thread, which saw the restart asked for in time.
    const auto relaunched = position(outcome.out, "relaunched");
    ASSERT_NE(relaunched, std::string::npos) << outcome.out;
    EXPECT_LT(about_to_end, relaunched);
    // Looks for the absence of "no" rather than for a "yes": the restarting thread may end the
    // process before the main thread gets to print either.
    EXPECT_EQ(outcome.out.find("restart requested no"), std::string::npos) << outcome.out;
    // The search starts one character past the first match, so it finds only a second start.
    EXPECT_EQ(outcome.out.find("relaunched", relaunched + 1), std::string::npos) << "one new instance";
    EXPECT_EQ(outcome.out.find("restart returned"), std::string::npos) << outcome.out;
}

TEST(Restart, a_missing_installation_still_ends_with_0)
{
    REQUIRE_DISPLAY();
    TempDir dir;
    // Nothing creates "gone" in the fresh directory, so there is no program to relaunch.
    auto outcome =
        probe::run(probe_path, {"restart"},
                   gui_env({{"APPIMAGE", (dir.path() / "gone").string()}, {"APPDIR", probe_dir().string()}}));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out.find("relaunched"), std::string::npos);
}
