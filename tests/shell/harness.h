// What the shell's black-box tests share: starting the real executable with a
// chosen environment, reading the fixture server's record, and looking at and
// closing its window on the X server the tests run under.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace shelltest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path shell_executable();          // <build>/target/debug/tallyvox
fs::path http_endpoint_executable();  // the variant with a plain-http update endpoint
// The variant that appends its start-up moments ("main", "server-spawned" and
// so on) to the file named by TALLYVOX_STARTUP_TRACE.
fs::path startup_trace_executable();
fs::path fixture_script();            // tests/shell/fixture/server.mjs
fs::path node_executable();           // the Node.js found when configuring
fs::path runtime_server_script();     // runtime/server.mjs

// A fresh directory, removed with everything in it when dropped.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The environment for a shell: ours, without anything that steers the shell,
// with HOME moved into `home` so that nothing lands in the real one.
class Env {
public:
    explicit Env(const fs::path& home);
    Env& set(const std::string& name, const std::string& value);
    Env& unset(const std::string& name);
    std::vector<std::string> entries() const;

private:
    std::map<std::string, std::string> vars_;
};

// The fixture server's record file: one JSON object a line.
class Record {
public:
    explicit Record(fs::path file) : file_(std::move(file)) {}
    const fs::path& file() const { return file_; }
    std::vector<nlohmann::json> events() const;
    std::vector<nlohmann::json> events(const std::string& kind) const;
    std::optional<nlohmann::json> wait_for(const std::string& kind,
                                           std::chrono::milliseconds timeout = 30s) const;
    // Ends every server that started, for tests whose server outlives a shell.
    void kill_servers() const;

private:
    fs::path file_;
};

// A development runtime directory holding the fixture as dist/server.mjs.
fs::path make_dev_runtime(const fs::path& dir);
// An installed prefix made by `cmake --install` (bin/tallyvox,
// lib/Tallyvox/resources/runtime, resources/bin/node), with the fixture in
// place of the installed server.mjs.
fs::path make_installed_prefix(const fs::path& prefix);

// The real executable, started with stdout and stderr going into files.
class ShellProcess {
public:
    ShellProcess(const fs::path& executable, const Env& env, const fs::path& log_dir);
    ~ShellProcess();
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status, 128 + signal for a signal, nothing if still running.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    std::string stderr_text() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    fs::path stderr_file_;
};

// A process that has ended (gone, or a zombie nobody has reaped yet).
bool process_gone(pid_t pid);

// X11: the viewable top-level windows of a process.
struct Window {
    unsigned long id = 0;
    int width = 0, height = 0;
    std::string title;
    std::string wm_class_name, wm_class_class;
};
std::vector<Window> windows_of(pid_t pid);
std::optional<Window> wait_window(pid_t pid, std::chrono::milliseconds timeout = 30s);
// Closes a window as a person would: a WM_DELETE_WINDOW client message.
void close_window(unsigned long id);

// "?token=..." of a request URL.
std::string query_token(const std::string& url);

}  // namespace shelltest
