// What the AppImage tests share: test AppDirs, AppImages made by the real
// build step, and the programs they start. Temporary directories, file
// reading, running a program to its end and started programs are
// tests/support's; the paths of the runtime and the build step come from
// tests/support/paths.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/paths.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace appimage_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory, removed with its read-only directories too.
using Scratch = test_support::TempDir;
using test_support::Child;
using test_support::ChildOptions;
using test_support::Outcome;
using test_support::read_file;
using test_support::run;

// Written beside and renamed into place, with `mode`.
void write_text(const fs::path& path, const std::string& text, unsigned mode = 0644);

// This process's environment with `changes` made: a value sets the variable,
// an empty value removes it.
test_support::Environment with(const std::map<std::string, std::string>& changes);

// An AppDir whose AppRun records its variables, the "marker" file of the AppDir
// and its arguments into $RECORD (renamed into place when complete); with
// $WAIT_FOR set it then waits for that file, records the marker again and
// answers SIGTERM with status 5; each signal number in $TRAPS it records as a
// line "SIGNAL=<number>" and carries on. It exits with $EXIT_CODE.
// Besides: nested directories, a read-only directory, a symlink, an executable.
void make_appdir(const fs::path& dir, const std::string& marker);

// Packs `appdir` with the build step into `output`, with the runtime of the
// build unless another (its test variant) is given, and the build step's
// further `options`; returns what the step said on standard error.
std::string make_appimage(const fs::path& appdir, const fs::path& output,
                          const fs::path& runtime = test_support::paths::appimage_runtime,
                          const std::vector<std::string>& options = {});

// Starts a program whose standard output and error go to files of their own
// in `dir`, to be read back by ended().
Child start(ChildOptions options, const fs::path& dir);

// How a program from start() ended.
struct Ended {
    int status = -1;  // the exit status; -1 when a signal ended it
    int signal = 0;
    std::string err;
};
Ended ended(Child& child);

// The lines "KEY=value" of a record, as a map; repeated ARG lines in order.
struct Record {
    std::map<std::string, std::string> values;
    std::vector<std::string> args;
};
Record read_record(const fs::path& path);
// Waits for a file to appear; false on time-out.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout = 10s);

// Whether this process can mount FUSE file systems, with the reason if not.
bool fuse_usable(std::string& why);

// Skips the test where FUSE cannot be used. In the test body itself, so that
// the skip ends the test.
#define REQUIRE_FUSE()                                                                       \
    do {                                                                                     \
        std::string why;                                                                     \
        if (!fuse_usable(why))                                                               \
            GTEST_SKIP() << "FUSE is not usable here (" << why << "); CI runs this as root"; \
    } while (0)

// Whether `path` is a mount point in this process's mount namespace.
bool is_mounted(const fs::path& path);

}  // namespace appimage_test
