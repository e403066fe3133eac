// The X server of the run, as the tests look at it and act on it: the
// viewable top-level windows of a process, waiting for one (by title), closing
// one as a person would, and keys and clicks through xdotool. All of the tests'
// X11 use is here. Windows of other tests come and go on the same display: a
// window that vanishes while it is being read is simply not listed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct Window {
    unsigned long id = 0;
    int width = 0, height = 0;
    std::string title;  // _NET_WM_NAME
    std::string wm_class_name, wm_class_class;
};

// Whose windows: those whose _NET_WM_PID is the process, or also those of its
// descendants (a launcher's shell).
enum class Owner { Process, ProcessTree };

// The viewable top-level windows of `pid`, in stacking order.
std::vector<Window> windows_of(pid_t pid, Owner owner = Owner::Process);
// The first one, once there is one.
std::optional<Window> wait_window(pid_t pid, std::chrono::milliseconds timeout);
// The first one titled `title`, once there is one.
std::optional<Window> wait_window(pid_t pid, const std::string& title, std::chrono::milliseconds timeout,
                                  Owner owner = Owner::Process);
// Waits until `pid` shows no window titled `title`; false on timeout.
bool wait_window_gone(pid_t pid, const std::string& title, std::chrono::milliseconds timeout);

// Closes a window as a person (or a window manager) would: a WM_DELETE_WINDOW
// client message. Throws std::runtime_error without a display.
void close_window(unsigned long id);

// xdotool; each returns xdotool's exit status.
// Keys ("shift+Tab space") to the window itself, with no change of focus, so
// that other tests' windows on the same display neither see nor take them.
int press_keys(unsigned long id, const std::string& keys);
// Focuses the window (waiting until it has the focus), then presses `key`.
int focus_and_press(unsigned long id, const std::string& key);
// Moves the pointer to x,y of the screen (waiting until it is there) and clicks
// the first button.
int click_at(int x, int y);

}  // namespace test_support
