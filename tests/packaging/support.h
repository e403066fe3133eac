// What the packaging tests share: the built packages, programs run to their
// end, and a shell started from a package and watched (its server child, its
// window on the X server of the run). Started programs, /proc, the X server
// and HTTP GETs are tests/support's; their names are brought in here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/http_get.h"
#include "tests/support/proc.h"
#include "tests/support/run.h"
#include "tests/support/system_tests.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11.h"

namespace packaging_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Child;
using test_support::close_window;
using test_support::descends_from;
using test_support::environment_of;
using test_support::Outcome;
using test_support::TempDir;
using test_support::Window;

fs::path package_dir();               // <build>/packages, where the packages target puts the shell's
fs::path release_tool_package_dir();  // <build>/release-tool, where it puts the release tool's
fs::path appdir();                    // <build>/packaging/Tallyvox.AppDir
fs::path appimage();                  // <build>/packaging/Tallyvox-<version>-x86_64.AppImage, when it can be made
fs::path marker_tool();
fs::path release_tool();
// The only file in `dir` (package_dir() by default) with this extension; fails
// the test otherwise.
fs::path built_package(const std::string& extension, const fs::path& dir = package_dir());

// Environment changes on top of ours: an empty value removes the variable.
using EnvironmentChanges = std::map<std::string, std::string>;

// Runs a program and waits, with no limit unless `time_limit` is given.
// Standard input is /dev/null.
Outcome run(const std::vector<std::string>& argv, const EnvironmentChanges& environment = {},
            std::optional<std::chrono::milliseconds> time_limit = std::nullopt);
// Runs `sh -c script`.
Outcome shell(const std::string& script);

using test_support::system_tests_enabled;  // CI=true or TALLYVOX_SYSTEM_TESTS=1

// A started program in a process group of its own, with standard output on
// /dev/null and standard error appended to `log`; killed with its group (the
// server and WebKit's processes) when dropped.
Child start(const std::vector<std::string>& argv, const EnvironmentChanges& environment, const fs::path& log);

// A descendant of `ancestor` that runs "server.mjs", as the runtime server does.
struct ServerProcess {
    pid_t pid = -1;
    fs::path exe, cwd;
    std::map<std::string, std::string> environment;
};
std::optional<ServerProcess> wait_server(pid_t ancestor, std::chrono::milliseconds timeout = 30s);

// The first viewable top-level window of `pid` (or of a descendant) titled `title`.
std::optional<Window> wait_window(pid_t pid, const std::string& title, std::chrono::milliseconds timeout = 30s);

// The environment for a shell under test: no development variables, HOME in
// `home`, software rendering under Xvfb.
EnvironmentChanges shell_environment(const fs::path& home);

}  // namespace packaging_test
