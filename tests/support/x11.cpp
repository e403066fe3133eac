/*
 * Finds a process's windows by reading the properties of the root window's children over one
 * shared Xlib connection, then acts on them by id. The waiting functions keep no state between
 * polls: each poll lists the windows afresh through windows_of. Closing sends a client message
 * over the same connection, while keys and clicks go through an xdotool child process.
 */
#include "tests/support/x11.h"

#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/paths.h"
#include "tests/support/poll.h"
#include "tests/support/proc.h"
#include "tests/support/run.h"

// Last: Xlib defines macros (None, Status, Bool) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace test_support {
namespace {

using namespace std::chrono_literals;

// Windows of other tests come and go between listing and asking: an error
// about a vanished window is an answer, not a reason to end the test binary.
int ignore_x_error(Display*, XErrorEvent*)
{
    return 0;
}

// One connection for the whole program: polling for windows must not add a
// connection a few times a second to an X server that the programs under test
// are connecting to at the same time.
Display* display_connection()
{
    // Runs on the first call only, so a failed open is kept too: later calls get the same null
    // without a new attempt.
    static Display* display = [] {
        XSetErrorHandler(ignore_x_error);
        return XOpenDisplay(nullptr);
    }();
    return display;
}

std::optional<unsigned long> cardinal_property(Display* display, ::Window window, const char* name)
{
    // True asks for an existing atom only: if no client has interned the name, no window can carry
    // the property.
    Atom atom = XInternAtom(display, name, True);
    if (atom == None)
        return std::nullopt;
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    // Xlib hands format 32 items back as longs, 8 bytes each on 64-bit Linux, hence the cast to
    // unsigned long. A missing property, or one of another type, gives a count of 0 and so no
    // value.
    if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining,
                           &data) == Success &&
        data && count == 1 && format == 32)
        value = *reinterpret_cast<unsigned long*>(data);
    if (data)
        XFree(data);
    return value;
}

std::string utf8_property(Display* display, ::Window window, const char* name)
{
    Atom atom = XInternAtom(display, name, True);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", True);
    if (atom == None || utf8 == None)
        return {};
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    std::string value;
    // The length is in 4-byte units, so at most 4 * 1024 = 4096 bytes of a title are read.
    if (XGetWindowProperty(display, window, atom, 0, 1024, False, utf8, &type, &format, &count, &remaining, &data) ==
            Success &&
        data)
        value.assign(reinterpret_cast<char*>(data), count);
    if (data)
        XFree(data);
    return value;
}

bool owned(unsigned long window_pid, pid_t pid, Owner owner)
{
    if (owner == Owner::Process)
        return window_pid == static_cast<unsigned long>(pid);
    return descends_from(static_cast<pid_t>(window_pid), pid);
}

int xdotool(std::vector<std::string> args)
{
    args.insert(args.begin(), paths::xdotool);
    return run_quietly(args);
}

}  // namespace

std::vector<Window> windows_of(pid_t pid, Owner owner)
{
    std::vector<Window> out;
    Display* display = display_connection();
    if (!display)
        return out;
    ::Window root_return, parent_return, *children = nullptr;
    unsigned count = 0;
    // Children come bottom-most first, which gives the result its stacking order. Only direct
    // children of the root are seen, not windows inside a window manager's frame.
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children, &count))
        return out;
    for (unsigned i = 0; i < count; ++i) {
        const auto window_pid = cardinal_property(display, children[i], "_NET_WM_PID");
        if (!window_pid || !owned(*window_pid, pid, owner))
            continue;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        Window window{.id = children[i], .width = attributes.width, .height = attributes.height};
        window.title = utf8_property(display, children[i], "_NET_WM_NAME");
        XClassHint hint;
        if (XGetClassHint(display, children[i], &hint)) {
            // Either string may be null, which std::string must not be built from.
            window.wm_class_name = hint.res_name ? hint.res_name : "";
            window.wm_class_class = hint.res_class ? hint.res_class : "";
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        out.push_back(std::move(window));
    }
    if (children)
        XFree(children);
    return out;
}

std::optional<Window> wait_window(pid_t pid, std::chrono::milliseconds timeout)
{
    return poll_until(timeout, 50ms, [&]() -> std::optional<Window> {
        auto found = windows_of(pid);
        if (found.empty())
            return std::nullopt;
        return found.front();
    });
}

std::optional<Window> wait_window(pid_t pid, const std::string& title, std::chrono::milliseconds timeout, Owner owner)
{
    return poll_until(timeout, 50ms, [&]() -> std::optional<Window> {
        // The list is a temporary that lives until the loop ends, so the match can be moved out.
        // Of several equal titles the lowest in the stack wins.
        for (Window& window : windows_of(pid, owner))
            if (window.title == title)
                return std::move(window);
        return std::nullopt;
    });
}

bool wait_window_gone(pid_t pid, const std::string& title, std::chrono::milliseconds timeout)
{
    return poll_until(timeout, 50ms, [&] {
        bool shown = false;
        // An empty list counts as gone, so a process that has ended satisfies the wait too.
        // Windows of descendants are not looked at.
        for (const Window& window : windows_of(pid))
            shown = shown || window.title == title;
        return !shown;
    });
}

void close_window(unsigned long id)
{
    Display* display = display_connection();
    if (!display)
        throw std::runtime_error("cannot open the X display");
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the message goes to the client that created the window.
    XSendEvent(display, id, False, NoEventMask, &event);
    // Pushes out the buffered request, as no event loop here would flush it. The window may still
    // be open on return.
    XSync(display, False);
}

int press_keys(unsigned long id, const std::string& keys)
{
    std::vector<std::string> args{"key", "--window", std::to_string(id)};
    // Splits on whitespace: "shift+Tab space" becomes two arguments, pressed in that order.
    std::istringstream each(keys);
    for (std::string key; each >> key;)
        args.push_back(key);
    return xdotool(args);
}

int focus_and_press(unsigned long id, const std::string& key)
{
    // One xdotool run does both steps in order: key has no --window here, so it goes to whatever
    // has the focus by then.
    return xdotool({"windowfocus", "--sync", std::to_string(id), "key", key});
}

int click_at(int x, int y)
{
    return xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

}  // namespace test_support
