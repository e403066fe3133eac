// One whole start/close cycle of the shell built with AddressSanitizer, whose
// exit runs LeakSanitizer's check (tallyvox-lsan): nothing may be reported
// beyond the suppressions for system libraries in lsan.supp.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>

#include "soak_support.h"

using namespace shelltest;
using namespace soak;

TEST(LeakCheck, one_start_close_cycle_reports_no_leak)
{
    TempDir tmp;
    const fs::path home = tmp.path() / "home", tmpdir = tmp.path() / "tmpdir";
    fs::create_directories(home);
    fs::create_directories(tmpdir);
    const fs::path runtime = make_runtime(tmp.path() / "runtime");
    Record record(tmp.path() / "record.jsonl");
    const std::string marker = new_marker();

    Environment env = shell_environment(home);
    env.set("RUNTIME_DIR", runtime.string())
        .set("FIXTURE_MODE", "listen")
        .set("FIXTURE_RECORD", record.file().string())
        .set("TMPDIR", tmpdir.string())
        .set("SOAK_MARK", marker)
        // GLib's slice allocator hides frees from the sanitizer.
        .set("G_SLICE", "always-malloc")
        .set("ASAN_OPTIONS", "detect_leaks=1:leak_check_at_exit=1:fast_unwind_on_malloc=0")
        .set("LSAN_OPTIONS", std::string("suppressions=") + test_support::paths::lsan_suppressions +
                                 ":print_suppressions=1:report_objects=0");

    Child shell = start_shell(test_support::paths::lsan_shell, env, tmp.path());
    ASSERT_TRUE(record.wait_for("request", 120s)) << shell.stderr_text();
    auto window = wait_window(shell.pid(), 120s);
    ASSERT_TRUE(window) << shell.stderr_text();
    // Let the page finish loading and the update task end, as in a real session.
    std::this_thread::sleep_for(3s);

    close_window(window->id);
    const auto status = shell.wait_exit(180s);
    const std::string text = shell.stderr_text();
    std::cout << text;
    EXPECT_EQ(status, 0) << "a leak ends the process with the sanitizer's exit code";
    EXPECT_EQ(text.find("ERROR: LeakSanitizer"), std::string::npos);
    EXPECT_EQ(text.find("ERROR: AddressSanitizer"), std::string::npos);
    EXPECT_NE(text.find("leak check at exit: no leaks"), std::string::npos) << "the leak check did not run";

    for (const auto& process : marked_processes(marker))
        ::kill(process.pid, SIGKILL);
    record.kill_servers();
}
