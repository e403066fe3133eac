// What the AppImage end-to-end tests share: the images under test, an AppImage
// started with an environment whose every descendant carries a mark (so that
// the server, the FUSE server and whatever an update relaunches can be found
// and counted), and mounts. Started programs, /proc, the X server and HTTP
// GETs are tests/support's; their names are brought in here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "tests/support/http_get.h"
#include "tests/support/run.h"

namespace appimage_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Process = test_support::ProcessInfo;
using test_support::wait_window;
using test_support::wait_window_gone;
using test_support::Window;

fs::path real_appimage();  // <build>/packaging/Tallyvox-<version>-x86_64.AppImage
fs::path old_image();      // the update images, made by appimage_e2e.make_update_images
fs::path new_image();

// Whether this process can mount FUSE file systems; the reason if not.
bool fuse_usable(std::string& why);

// The environment of a user's start: ours without anything that steers the
// shell, HOME, TMPDIR (where the runtime mounts) and XDG_CACHE_HOME (where it
// extracts) inside `root`, and the mark.
test_support::Environment user_environment(const fs::path& root, const std::string& mark);

// A started program (an AppImage), with its standard error in a file inside
// `root`. Whatever carries the mark is killed, and whatever is mounted below
// `root` detached, when it is dropped, so that a failed test leaves nothing.
class Launched {
public:
    Launched(const std::vector<std::string>& argv, const test_support::Environment& env, const fs::path& cwd,
             const fs::path& root, std::string mark);
    ~Launched();
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;

    pid_t pid() const { return child_.pid(); }
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) { return child_.wait_exit(timeout); }
    std::string stderr_text() const { return child_.stderr_text(); }

private:
    fs::path root_;
    std::string mark_;
    test_support::Child child_;
};

// A fresh mark, for one start.
std::string new_mark();

// A live process (zombies aside), or nothing.
std::optional<Process> process(pid_t pid);
// Live processes (zombies aside) whose environment holds the mark.
std::vector<Process> marked(const std::string& mark);
// Waits until none is left; those still there after the timeout.
std::vector<Process> wait_marked_gone(const std::string& mark, std::chrono::milliseconds timeout);
// The marked process running "server.mjs", other than `except`.
std::optional<Process> wait_server(const std::string& mark, std::chrono::milliseconds timeout, pid_t except = -1);

// Mount points at or below `dir`, from this process's mountinfo.
std::vector<fs::path> mounts_below(const fs::path& dir);
bool is_mounted(const fs::path& path);

// Keys to the window itself (no focus change); throws when they cannot be sent.
void press(const Window& window, const std::string& keys);

inline std::string read_bytes(const fs::path& file)
{
    return test_support::read_file(file);
}
// Runs a program to its end with stdout to /dev/null; its exit status.
inline int run(const std::vector<std::string>& argv)
{
    return test_support::run_quietly(argv);
}

}  // namespace appimage_e2e
