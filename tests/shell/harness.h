// What the shell's black-box tests share, and the update task's, soak and
// AppImage tests with them: the shell's environment and start, the fixture
// server's record, and the runtime directories the shell finds the fixture
// in. The plumbing underneath (temporary directories, started programs,
// /proc, the X server) is tests/support's; its names are brought in here.
#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/paths.h"
#include "tests/support/proc.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11.h"

namespace shelltest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test_support::Child;
using test_support::close_window;
using test_support::Environment;
using test_support::process_gone;
using test_support::read_file;
using test_support::TempDir;
using test_support::wait_window;
using test_support::wait_window_gone;
using test_support::Window;
using test_support::windows_of;

inline fs::path shell_executable()
{
    return test_support::paths::shell;
}
inline fs::path http_endpoint_executable()
{
    return test_support::paths::http_endpoint_shell;
}
// The variant that appends its start-up moments ("main", "server-spawned" and
// so on) to the file named by TALLYVOX_STARTUP_TRACE.
inline fs::path startup_trace_executable()
{
    return test_support::paths::startup_trace_shell;
}
inline fs::path fixture_script()
{
    return test_support::paths::fixture_server_script;
}
inline fs::path node_executable()
{
    return test_support::paths::node;
}
inline fs::path runtime_server_script()
{
    return test_support::paths::runtime_server_script;
}

// The environment for a shell: ours, without anything that steers the shell,
// with HOME moved into `home` so that nothing lands in the real one.
Environment shell_environment(const fs::path& home);

// The fixture server's record file: one JSON object a line.
class Record {
public:
    explicit Record(fs::path file) : file_(std::move(file)) {}
    const fs::path& file() const { return file_; }
    std::vector<nlohmann::json> events() const;
    std::vector<nlohmann::json> events(const std::string& kind) const;
    std::optional<nlohmann::json> wait_for(const std::string& kind, std::chrono::milliseconds timeout = 30s) const;
    // Ends every server that started, for tests whose server outlives a shell.
    void kill_servers() const;

private:
    fs::path file_;
};

// A development runtime directory holding `script` (the fixture unless
// another is given) as dist/server.mjs.
fs::path make_dev_runtime(const fs::path& dir, const fs::path& script = fixture_script());
// An installed prefix made by `cmake --install` (bin/tallyvox,
// lib/Tallyvox/resources/runtime, resources/bin/node), with the fixture in
// place of the installed server.mjs.
fs::path make_installed_prefix(const fs::path& prefix);

// The real executable with `args`, started in `cwd` (ours when empty), with
// standard input and output on /dev/null and standard error going into a file
// in `log_dir` (Child::stderr_text). Killed and reaped when dropped.
Child start_shell(const fs::path& executable, const Environment& env, const fs::path& log_dir,
                  const std::vector<std::string>& args = {}, const fs::path& cwd = {});

}  // namespace shelltest
