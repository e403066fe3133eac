// The window shell end to end, the dialog service, answered through the X server: the probe application under a real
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

// ---- The dialog service, answered through the X server ----

struct DialogCase {
    const char* how;
    const char* answer;
};

void PrintTo(const DialogCase& c, std::ostream* os)
{
    *os << c.how;
}

class Dialog : public ::testing::TestWithParam<DialogCase> {};

TEST_P(Dialog, is_answered_as_a_person_would)
{
    // Keyboard focus and the pointer belong to the display: a server of our own
    // keeps tests running in parallel from typing into our dialog.
    probe::PrivateDisplay display;
    if (display.name().empty())
        GTEST_SKIP() << "Xvfb could not be started";
    auto outcome = probe::run(probe_path, {"dialog", GetParam().how}, gui_env({{"DISPLAY", display.name()}}));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_NE(position(outcome.out,
                       "dialog title=Probe question type=info parent=none "
                       "text=Shall we?\\n\\nSecond line. buttons=Later,Update"),
              std::string::npos)
        << outcome.out;
    EXPECT_EQ(probe::lines_starting(outcome.out, "answer "),
              std::vector<std::string>{std::string("answer ") + GetParam().answer})
        << outcome.out << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(Answers, Dialog,
                         ::testing::Values(DialogCase{"return", "true"},        // the affirmative button is the default
                                           DialogCase{"click-later", "false"},  // the cancel button
                                           DialogCase{"escape", "false"},
                                           DialogCase{"wm-delete", "false"}),  // closed by the window manager
                         [](const auto& info) {
                             std::string name = info.param.how;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

struct FileCase {
    const char* how;
    const char* answer;  // "{D}" is the test's directory
};

void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.how;
}

class FileDialog : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileDialog, answers_with_the_chosen_path_or_null)
{
    probe::PrivateDisplay display;
    if (display.name().empty())
        GTEST_SKIP() << "Xvfb could not be started";
    TempDir dir;
    const auto root = fs::canonical(dir.path());
    write_file(root / "existing.txt", "text");
    auto outcome = probe::run(probe_path, {"file-dialog", GetParam().how},
                              gui_env({{"DISPLAY", display.name()}, {"PROBE_DIR", root.string()}}));
    std::string expected = GetParam().answer;
    if (auto at = expected.find("{D}"); at != std::string::npos)
        expected.replace(at, 3, root.string());
    EXPECT_EQ(probe::lines_starting(outcome.out, "file answer "), std::vector<std::string>{"file answer " + expected})
        << outcome.out << outcome.err;
    EXPECT_EQ(outcome.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Choices, FileDialog,
                         ::testing::Values(FileCase{"save-return", "\"{D}/report.txt\""},
                                           FileCase{"open-return", "\"{D}/existing.txt\""},
                                           FileCase{"open-escape", "null"}),
                         [](const auto& info) {
                             std::string name = info.param.how;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });
