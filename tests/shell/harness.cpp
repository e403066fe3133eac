/*
 * Drives a program from outside: Env turns the test's own variables into a cleaned list,
 * ShellProcess spawns the program with it, and the results are read from the exit status, the
 * stderr file, the record file and the X windows. The waits are polling loops that look once
 * before they check a steady-clock deadline, so even a zero timeout gets one look. The record file
 * is read afresh at each look, while the X functions share one connection. Env has to be complete
 * before ShellProcess is constructed, because the child gets its copy at the spawn.
 */
#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace shelltest {

// The TVX_ macros fix these paths when the harness is compiled; nothing is searched for at run
// time.
fs::path shell_executable() { return TVX_SHELL_EXECUTABLE; }
fs::path http_endpoint_executable() { return TVX_HTTP_ENDPOINT_EXECUTABLE; }
// Built beside the shell itself, into the same output directory.
fs::path startup_trace_executable() { return shell_executable().parent_path() / "tallyvox-startup-trace"; }
fs::path fixture_script() { return TVX_FIXTURE_SCRIPT; }
fs::path node_executable() { return TVX_NODE_EXECUTABLE; }
fs::path runtime_server_script() { return TVX_RUNTIME_SERVER_SCRIPT; }

TempDir::TempDir()
{
    // mkdtemp overwrites the six X's in place, so it needs a writable string, and the path is
    // known only after the call.
    std::string pattern = (fs::temp_directory_path() / "tvx-shell-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // A destructor that throws ends the program, so errors from removing the tree go into a code
    // that nobody reads.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

Env::Env(const fs::path& home)
{
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto eq = text.find('=');
        // Splits at the first '=' only: "A=b=c" becomes the name A with the value "b=c". An entry
        // without '=' is dropped.
        if (eq != std::string::npos)
            vars_[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // Removed after the copy, so values from the developer's session do not get through. A test
    // that wants one of them puts it back with set().
    for (const char* name : {"RUNTIME_DIR", "NODE_BIN", "WHISPER_BIN", "FFMPEG_BIN",
                             "AUDIO_CAPTURE_BIN", "APPDIR", "APPIMAGE", "XDG_DATA_HOME",
                             "FIXTURE_MODE", "FIXTURE_RECORD"})
        vars_.erase(name);
    vars_["HOME"] = home.string();
    // Software rendering under Xvfb: skip the GL compositor the tests never look at.
    vars_["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
}

// Replaces a value that is already there, and returns the object so that calls can be chained.
Env& Env::set(const std::string& name, const std::string& value)
{
    vars_[name] = value;
    return *this;
}

Env& Env::unset(const std::string& name)
{
    vars_.erase(name);
    return *this;
}

std::vector<std::string> Env::entries() const
{
    std::vector<std::string> out;
    for (const auto& [name, value] : vars_)
        out.push_back(name + "=" + value);
    return out;
}

// Reads the whole file on each call. A file that does not exist yet gives an empty list, not an
// error, so tests can poll before the server has started.
std::vector<nlohmann::json> Record::events() const
{
    std::vector<nlohmann::json> out;
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
        // A line being written right now may be incomplete: it is read next time.
        auto event = nlohmann::json::parse(line, nullptr, false);
        // With exceptions turned off, parse marks a bad line as discarded instead of throwing.
        if (!event.is_discarded())
            out.push_back(std::move(event));
    }
    return out;
}

std::vector<nlohmann::json> Record::events(const std::string& kind) const
{
    std::vector<nlohmann::json> out;
    // An object without an "event" key counts as the kind "". A line that is valid JSON but not an
    // object makes value() throw.
    for (auto& event : events())
        if (event.value("event", "") == kind)
            out.push_back(std::move(event));
    return out;
}

// Returns the first event of the kind in the file, even one written before the call. Calling again
// gives the same event, so a test waiting for a second one has to count events() itself.
std::optional<nlohmann::json> Record::wait_for(const std::string& kind,
                                               std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto found = events(kind);
        if (!found.empty())
            return found.front();
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// The pids come from the "start" events, so a server that has not written its line yet is not
// reached. Results of kill are ignored, as a server may have ended already.
void Record::kill_servers() const
{
    for (const auto& start : events("start"))
        ::kill(start.at("pid").get<pid_t>(), SIGKILL);
}

fs::path make_dev_runtime(const fs::path& dir)
{
    fs::create_directories(dir / "dist");
    // Without an overwrite option copy_file throws if the target exists, so each call needs a
    // directory with no dist/server.mjs in it.
    fs::copy_file(fixture_script(), dir / "dist/server.mjs");
    return dir;
}

fs::path make_installed_prefix(const fs::path& prefix)
{
    // The real install rules, then the fixture in place of the stand-in server.
    const std::string command = std::string("'") + TVX_CMAKE_COMMAND + "' --install '" +
                                TVX_BUILD_DIR + "' --component tallyvox --prefix '" +
                                prefix.string() + "' >/dev/null";
    // Any nonzero status counts as failure, whether cmake returned an error or the shell could not
    // run it.
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
    const fs::path runtime = prefix / "lib/Tallyvox/resources/runtime";
    // Checked before the fixture goes in: the copy below would create a missing server.mjs and so
    // hide an install rule that no longer works.
    if (!fs::is_regular_file(runtime / "server.mjs") ||
        !fs::is_symlink(prefix / "lib/Tallyvox/resources/bin/node"))
        throw std::runtime_error("the installed layout lacks the server or bin/node");
    fs::copy_file(fixture_script(), runtime / "server.mjs", fs::copy_options::overwrite_existing);
    return prefix;
}

// The process id and the clock's ticks in the file name keep apart the logs of several shells
// started in one directory.
ShellProcess::ShellProcess(const fs::path& executable, const Env& env, const fs::path& log_dir)
    : stderr_file_(log_dir / ("shell-stderr-" + std::to_string(::getpid()) + "-" +
                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
{
    // These actions take effect in the child only; the test's own streams stay as they are.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // envp holds bare pointers into these strings, so `entries` must stay alive and unchanged
    // until posix_spawn returns.
    std::vector<std::string> entries = env.entries();
    std::vector<char*> envp;
    for (auto& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = executable.string();
    char* argv[] = {program.data(), nullptr};
    // posix_spawn returns the error number itself and does not promise to set errno, hence
    // strerror(rc). The actions are destroyed before the throw, so both outcomes release them.
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
}

ShellProcess::~ShellProcess()
{
    // Once a child is reaped its pid may belong to another process, so the signal is sent only
    // while the child is still ours. The waitpid that follows keeps a killed shell from staying a
    // zombie.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// The status can be collected once. After that there is no child left to wait for, and another
// call returns nothing at its deadline.
std::optional<int> ShellProcess::wait_exit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            // An exit(3) gives 3; an end by SIGKILL, which is 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

// May be called while the shell runs, and then gives what has been written so far.
std::string ShellProcess::stderr_text() const
{
    std::ifstream in(stderr_file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool process_gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string content;
    // A /proc file of a process that ends while we read it fails with ESRCH,
    // which the stream library throws; such a process is simply gone.
    try {
        content.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return true;
    }
    // The command name stands in parentheses and may itself contain spaces or ')', so the search
    // runs from the end. In "12 (a) b) S 1" the last ')' is the one before S, and two characters
    // on is the state letter. Text without a ')' counts as gone.
    auto paren = content.rfind(')');
    return paren == std::string::npos || content.substr(paren + 2, 1) == "Z" ||
           content.substr(paren + 2, 1) == "X";
}

namespace {

// Windows of other tests come and go between listing and asking: an error
// about a vanished window is an answer, not a reason to end the test binary.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// One connection for the whole test binary: polling for windows must not add
// a connection a few times a second to an X server that the shells under test
// are connecting to at the same time.
Display* display_connection()
{
    // Runs once, at the first use. The handler is in place before the connection opens, and a
    // failed open stays null for the rest of the run.
    static Display* display = [] {
        XSetErrorHandler(ignore_x_error);
        return XOpenDisplay(nullptr);
    }();
    return display;
}

// Borrows the shared connection: there is no destructor, and closing it here would break later
// callers.
struct DisplayHandle {
    Display* display = display_connection();
};

std::optional<unsigned long> cardinal_property(Display* display, ::Window window, const char* name)
{
    // True means look up only: if no client has ever created the atom, no window can carry the
    // property.
    Atom atom = XInternAtom(display, name, True);
    if (atom == None)
        return std::nullopt;
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    // Xlib delivers format-32 items as longs, 8 bytes each on 64-bit Linux, so the value is read
    // as an unsigned long. A property of another type still returns Success but with a count of 0,
    // which the count check turns away.
    if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &remaining, &data) == Success &&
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
    // The length is in units of 4 bytes, so 1024 reads up to 4096 bytes and a longer text is cut
    // there.
    if (XGetWindowProperty(display, window, atom, 0, 1024, False, utf8, &type, &format, &count,
                           &remaining, &data) == Success &&
        data)
        value.assign(reinterpret_cast<char*>(data), count);
    if (data)
        XFree(data);
    return value;
}

}  // namespace

// Looks only at direct children of the root, so it relies on no window manager wrapping windows in
// frames of its own. Without a display the list is empty, the same as for a process with no
// windows.
std::vector<Window> windows_of(pid_t pid)
{
    std::vector<Window> out;
    DisplayHandle handle;
    if (!handle.display)
        return out;
    Display* display = handle.display;
    ::Window root_return, parent_return, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children,
                    &count))
        return out;
    for (unsigned i = 0; i < count; ++i) {
        auto window_pid = cardinal_property(display, children[i], "_NET_WM_PID");
        // The client sets this property itself; a window without it cannot be assigned to a
        // process and is skipped.
        if (!window_pid || *window_pid != static_cast<unsigned long>(pid))
            continue;
        XWindowAttributes attributes;
        // A window that vanished since the query makes this call return 0, because ignore_x_error
        // lets the program go on. Windows that are not mapped are left out too.
        if (!XGetWindowAttributes(display, children[i], &attributes) ||
            attributes.map_state != IsViewable)
            continue;
        Window window{.id = children[i], .width = attributes.width, .height = attributes.height};
        window.title = utf8_property(display, children[i], "_NET_WM_NAME");
        XClassHint hint;
        // Xlib allocates both strings separately, so they are copied first and then freed one by
        // one.
        if (XGetClassHint(display, children[i], &hint)) {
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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto found = windows_of(pid);
        // XQueryTree lists children from the bottom of the stack up, so with several windows this
        // is the lowest one.
        if (!found.empty())
            return found.front();
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

// Only asks: the call returns before the client has acted on the message, so a test has to wait
// for the exit or the vanished window itself.
void close_window(unsigned long id)
{
    DisplayHandle handle;
    if (!handle.display)
        throw std::runtime_error("cannot open the X display");
    Display* display = handle.display;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the event to the client that created the window.
    XSendEvent(display, id, False, NoEventMask, &event);
    // XSendEvent only fills the output buffer; without the flush the request could stay there
    // while the test waits for its effect.
    XFlush(display);
}

std::string query_token(const std::string& url)
{
    auto at = url.find("token=");
    if (at == std::string::npos)
        return {};
    auto end = url.find('&', at);
    // In "/?token=abc&x=1" `at` is 2 and `end` is 11, so 3 characters from position 8 give "abc".
    // Without a later '&' the rest of the string is taken.
    return url.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

}  // namespace shelltest
