// What the packaging tests share: programs run to completion, a shell started
// and watched (its server child, its window on the X server of the run), and
// the built packages.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace packaging_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path package_dir();  // <build>/packages, where the packages target puts them
fs::path appdir();       // <build>/packaging/Tallyvox.AppDir
fs::path appimage();     // <build>/packaging/Tallyvox-<version>-x86_64.AppImage, when it can be made
fs::path marker_tool();
fs::path release_tool();
// The only file in package_dir() with this extension; fails the test otherwise.
fs::path built_package(const std::string& extension);

struct Outcome {
    int exit_status = -1;  // -1 when killed by a signal
    std::string out, err;
};

// Runs a program and waits. `environment` entries are set on top of ours (an
// empty value removes the variable). Standard input is /dev/null.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {});
// Runs `sh -c script`.
Outcome shell(const std::string& script);

// A fresh directory, removed with everything in it when dropped.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

private:
    fs::path path_;
};

bool system_tests_enabled();  // CI=true or TALLYVOX_SYSTEM_TESTS=1

// A started program, killed with its process group when dropped.
class Started {
public:
    Started(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
            const fs::path& log);
    ~Started();
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    pid_t pid() const { return pid_; }
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Whether `pid` is `ancestor` or one of its descendants.
bool descends_from(pid_t pid, pid_t ancestor);

// A descendant of `ancestor` that runs "server.mjs", as the runtime server does.
struct ServerProcess {
    pid_t pid = -1;
    fs::path exe, cwd;
    std::map<std::string, std::string> environment;
};
std::optional<ServerProcess> wait_server(pid_t ancestor, std::chrono::milliseconds timeout = 30s);
std::map<std::string, std::string> environment_of(pid_t pid);

// The body of GET http://127.0.0.1:<port><target>, status line included; empty
// when nothing answers.
std::string http_get(unsigned port, const std::string& target);

struct Window {
    unsigned long id = 0;
    std::string title, wm_class_name;
};
// The first viewable top-level window of `pid` (or of a descendant) titled `title`.
std::optional<Window> wait_window(pid_t pid, const std::string& title, std::chrono::milliseconds timeout = 30s);
// Closes it as a person would: a WM_DELETE_WINDOW client message.
void close_window(unsigned long id);

// The environment for a shell under test: no development variables, HOME in
// `home`, software rendering under Xvfb.
std::map<std::string, std::string> shell_environment(const fs::path& home);

}  // namespace packaging_test
