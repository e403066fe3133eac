// What the AppImage end-to-end tests share: the images under test, an AppImage
// started with an environment whose every descendant carries a mark (so that
// the server, the FUSE server and whatever an update relaunches can be found
// and counted), mounts, and the shell's window on the X server of the run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace appimage_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shelltest::Window;

fs::path real_appimage();  // <build>/packaging/Tallyvox-<version>-x86_64.AppImage
fs::path old_image();      // the update images, made by appimage_e2e.make_update_images
fs::path new_image();

// Whether this process can mount FUSE file systems; the reason if not.
bool fuse_usable(std::string& why);

// The environment of a user's start: ours without anything that steers the
// shell, HOME, TMPDIR (where the runtime mounts) and XDG_CACHE_HOME (where it
// extracts) inside `root`, and the mark.
shelltest::Env user_environment(const fs::path& root, const std::string& mark);

// A started program (an AppImage), with its output in files inside `log_dir`.
// Whatever carries the mark is killed, and whatever is mounted below
// `root` detached, when it is dropped, so that a failed test leaves nothing.
class Launched {
public:
    Launched(const std::vector<std::string>& argv, const shelltest::Env& env, const fs::path& cwd,
             const fs::path& root, std::string mark);
    ~Launched();
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;

    pid_t pid() const { return pid_; }
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    std::string stderr_text() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    fs::path root_, stderr_file_;
    std::string mark_;
};

// A fresh mark, for one start.
std::string new_mark();

struct Process {
    pid_t pid = -1, parent = -1;
    fs::path exe, cwd;
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
};
std::optional<Process> process(pid_t pid);
// Live processes (zombies aside) whose environment holds the mark.
std::vector<Process> marked(const std::string& mark);
// Waits until none is left; those still there after the timeout.
std::vector<Process> wait_marked_gone(const std::string& mark, std::chrono::milliseconds timeout);
// The marked process running "server.mjs", other than `except`.
std::optional<Process> wait_server(const std::string& mark, std::chrono::milliseconds timeout,
                                   pid_t except = -1);

// Mount points at or below `dir`, from this process's mountinfo.
std::vector<fs::path> mounts_below(const fs::path& dir);
bool is_mounted(const fs::path& path);

// The answer to GET http://127.0.0.1:<port><target>, status line included;
// empty when nothing answers.
std::string http_get(unsigned port, const std::string& target);

std::optional<Window> wait_window(pid_t pid, const std::string& title, std::chrono::milliseconds timeout);
bool wait_window_gone(pid_t pid, const std::string& title, std::chrono::milliseconds timeout);
// Keys to the window itself (xdotool key --window), no focus change.
void press(const Window& window, const std::string& keys);

std::string read_bytes(const fs::path& file);
// Runs a program to its end with stdout to /dev/null; its exit status.
int run(const std::vector<std::string>& argv);

}  // namespace appimage_e2e
