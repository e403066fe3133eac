/*
 * Starts programs for the packaging tests and watches them from outside, through /proc, a loopback
 * socket and the X server. Running to completion and holding a program in the background share one
 * posix_spawnp helper that builds the environment and redirects the standard streams. The waiting
 * functions poll against a steady-clock deadline and look once before they check it, so a zero
 * timeout still gets one look. Server and window searches accept a process by following parent
 * links up to the started program, so a process whose parent has exited in between is not found. X
 * lookups open a new connection per attempt.
 */
#include "tests/packaging/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

// Last: Xlib defines macros (None, Status, Bool) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// POSIX leaves this declaration to the program; merged_environment() copies the test process's own
// variables from it.
extern char** environ;

namespace packaging_test {

// These paths are macros that must be defined at compile time, which ties the tests to the output
// of one build.
fs::path package_dir() { return TVX_PACKAGE_DIR; }
fs::path appdir() { return TVX_APPDIR; }
fs::path appimage() { return TVX_APPIMAGE; }
fs::path marker_tool() { return TVX_MARKER_TOOL; }
fs::path release_tool() { return TVX_RELEASE_TOOL; }

// The count check is not fatal, so the caller goes on: with no match it gets an empty path and has
// to test for that, with several it gets whichever the directory listing gave first.
fs::path built_package(const std::string& extension)
{
    std::vector<fs::path> found;
    std::error_code ignored;
    // With an error code, a directory that does not exist gives an empty range instead of an
    // exception, and so ends up as a count of 0 in the check below.
    for (const auto& entry : fs::directory_iterator(package_dir(), ignored))
        if (entry.path().extension() == extension)
            found.push_back(entry.path());
    EXPECT_EQ(found.size(), 1u) << "expected one " << extension << " in " << package_dir();
    return found.empty() ? fs::path() : found.front();
}

namespace {

// A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
// from an empty one.
std::string read_all(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // A /proc file of a process that ends while we read it fails with ESRCH,
    // which the stream library throws; such a process is simply gone.
    try {
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// Overrides are applied last and win over inherited variables. With {"HOME", "/tmp/x"} and
// {"APPDIR", ""}, HOME is replaced and APPDIR disappears. A variable can therefore not be passed
// on with an empty value by an override. The map also keeps a name from appearing twice.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& overrides)
{
    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        // Splitting at the first '=' keeps the rest whole: "A=b=c" gives A the value "b=c". An
        // entry without '=' is dropped.
        if (auto eq = text.find('='); eq != std::string::npos)
            vars[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : overrides) {
        if (value.empty())
            vars.erase(name);
        else
            vars[name] = value;
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars)
        out.push_back(name + "=" + value);
    return out;
}

// Returns the pid of a child that the caller must reap. argv must hold at least the program name,
// since front() is used without a check.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
            const fs::path& out, const fs::path& err, bool new_group)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error is appended to, while standard output is truncated: a log that exists already
    // keeps its earlier text.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (new_group) {
        // Group 0 means a new group whose id is the child's own pid. Started relies on that when
        // it signals the negative pid.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    // The call wants arrays of writable char pointers ending in null. The pointers lead into args
    // and entries, so both must stay alive and unchanged until posix_spawnp returns.
    std::vector<std::string> args = argv;
    std::vector<char*> c_args;
    for (auto& arg : args)
        c_args.push_back(arg.data());
    c_args.push_back(nullptr);
    std::vector<std::string> entries = merged_environment(environment);
    std::vector<char*> c_env;
    for (auto& entry : entries)
        c_env.push_back(entry.data());
    c_env.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
    int rc = ::posix_spawnp(&pid, args.front().c_str(), &actions, &attributes, c_args.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        throw std::runtime_error("cannot start " + args.front() + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

Scratch::Scratch()
{
    // mkdtemp replaces the six X's inside this string, so afterwards the string itself is the name
    // of the new directory.
    std::string pattern = (fs::temp_directory_path() / "tvx-packaging-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

Scratch::~Scratch()
{
    // A destructor must not throw, so a directory that cannot be removed completely is left behind
    // without a report.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

// Output goes to files and not to pipes, so a program that prints a lot cannot block on a full
// pipe while we wait for it. The files are read after the exit, before `logs` is dropped.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment)
{
    Scratch logs;
    pid_t pid = spawn(argv, environment, logs / "out", logs / "err", false);
    int status = 0;
    // A signal handled by the test process can interrupt the wait; the child still has to be
    // reaped, so try again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Outcome{
        .exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1,
        .out = read_all(logs / "out"),
        .err = read_all(logs / "err"),
    };
}

Outcome shell(const std::string& script) { return run({"sh", "-c", script}); }

// The values are compared exactly: CI=1 or TALLYVOX_SYSTEM_TESTS=true does not enable anything.
// One of the two variables is enough.
bool system_tests_enabled()
{
    const char* ci = std::getenv("CI");
    const char* opt_in = std::getenv("TALLYVOX_SYSTEM_TESTS");
    return (ci && std::string_view(ci) == "true") || (opt_in && std::string_view(opt_in) == "1");
}

// Standard output is discarded and standard error goes to `log`. When the start fails, spawn()
// throws and no object exists, so the destructor has no pid to deal with.
Started::Started(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment,
                 const fs::path& log)
    : pid_(spawn(argv, environment, "/dev/null", log, true))
{
}

// After wait_exit() has reaped the program its pid may be given to another process, so no signal
// is sent then.
Started::~Started()
{
    if (!reaped_) {
        // The group takes the server and WebKit's processes along.
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// On a timeout the program keeps running and still belongs to this object. Death by a signal gives
// 128 plus its number, 137 for SIGKILL, where run() gives -1. Take the status once: after that
// there is no child left to wait for, and another call runs into its timeout.
std::optional<int> Started::wait_exit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// /proc shows the environment the program was started with, as NUL-separated entries; what it sets
// later does not appear. An unreadable process gives an empty map.
std::map<std::string, std::string> environment_of(pid_t pid)
{
    std::map<std::string, std::string> vars;
    std::string text = read_all("/proc/" + std::to_string(pid) + "/environ");
    std::istringstream in(text);
    std::string entry;
    while (std::getline(in, entry, '\0'))
        if (auto eq = entry.find('='); eq != std::string::npos)
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    return vars;
}

namespace {

std::optional<pid_t> parent_of(pid_t pid)
{
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself contain spaces and ')', so the last ')' is the one that
    // ends it. In "42 (a) b) S 7", skipping two characters from there leaves "S 7": state S,
    // parent 7.
    auto paren = stat.rfind(')');
    if (paren == std::string::npos)
        return std::nullopt;
    std::istringstream rest(stat.substr(paren + 2));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

// Arguments are NUL-terminated in /proc, so one with spaces stays whole. A zombie has an empty
// command line and gives no arguments.
std::vector<std::string> arguments_of(pid_t pid)
{
    std::vector<std::string> args;
    std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/cmdline"));
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    return args;
}

}  // namespace

// Compares `pid` itself first, then up to seven parents. The walk stops at pid 1 before comparing
// it, so init does not count as an ancestor, and a process that ends during the walk makes the
// answer false.
bool descends_from(pid_t pid, pid_t ancestor)
{
    // A few levels are enough: launcher, shell, server.
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
        if (pid == ancestor)
            return true;
        auto parent = parent_of(pid);
        if (!parent)
            return false;
        pid = *parent;
    }
    return false;
}

std::optional<ServerProcess> wait_server(pid_t ancestor, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
            const std::string name = entry.path().filename();
            // Processes are the entries of /proc whose names are digits alone; this also keeps
            // std::stoi from throwing on the others.
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            pid_t pid = std::stoi(name);
            if (pid == ancestor || !descends_from(pid, ancestor))
                continue;
            auto args = arguments_of(pid);
            // The match is on exactly two arguments, such as "node server.mjs". A shell that has
            // the script's name somewhere in a longer command line does not pass.
            if (args.size() != 2 || args[1] != "server.mjs")
                continue;
            // The server may end between these reads; with an error code the paths are then empty
            // and nothing throws.
            std::error_code error;
            ServerProcess server{.pid = pid};
            server.exe = fs::read_symlink(entry.path() / "exe", error);
            server.cwd = fs::read_symlink(entry.path() / "cwd", error);
            server.environment = environment_of(pid);
            return server;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

// The request is HTTP/1.0 without keep-alive, so the end of the answer is the server closing the
// connection, and the loop reads until then. A receive that waits longer than 10 seconds also ends
// the loop, and what has arrived so far is returned.
std::string http_get(unsigned port, const std::string& target)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the server into an error; SIGPIPE would end
        // the whole test process.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

namespace {

// Other tests open and close windows on the same display while we walk the
// tree, so a window may vanish between listing and reading its properties:
// that must not end the test process through Xlib's default handler.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The error handler belongs to the process and not to the connection, so it stays in place after
// the handle is gone. `display` is null when no X server can be reached, which users have to
// check.
struct DisplayHandle {
    DisplayHandle() { XSetErrorHandler(ignore_x_error); }
    Display* display = XOpenDisplay(nullptr);
    ~DisplayHandle()
    {
        if (display)
            XCloseDisplay(display);
    }
};

std::optional<unsigned long> window_pid(Display* display, ::Window window)
{
    // True asks for an existing atom: if no client has ever created the name, no window can carry
    // the property.
    Atom atom = XInternAtom(display, "_NET_WM_PID", True);
    if (atom == None)
        return std::nullopt;
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(display, window, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining,
                           &data) == Success &&
        data && count == 1 && format == 32)
        value = *reinterpret_cast<unsigned long*>(data);
    if (data)
        XFree(data);
    return value;
}

std::string window_title(Display* display, ::Window window)
{
    Atom atom = XInternAtom(display, "_NET_WM_NAME", True);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", True);
    if (atom == None || utf8 == None)
        return {};
    Atom type;
    int format;
    unsigned long count, remaining;
    unsigned char* data = nullptr;
    std::string value;
    // The length counts 32-bit units, so 1024 covers a title of up to 4096 bytes. A property of a
    // type other than UTF8_STRING gives an empty title.
    if (XGetWindowProperty(display, window, atom, 0, 1024, False, utf8, &type, &format, &count, &remaining,
                           &data) == Success &&
        data)
        value.assign(reinterpret_cast<char*>(data), count);
    if (data)
        XFree(data);
    return value;
}

// Looks at direct children of the root window, so a window that a window manager has put inside a
// frame is not found. The owner is checked first, by the pid the window states, and the title must
// match exactly.
std::optional<Window> find_window(pid_t pid, const std::string& title)
{
    DisplayHandle handle;
    if (!handle.display)
        return std::nullopt;
    Display* display = handle.display;
    ::Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        auto owner = window_pid(display, children[i]);
        XWindowAttributes attributes;
        if (!owner || !descends_from(static_cast<pid_t>(*owner), pid) ||
            !XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable ||
            window_title(display, children[i]) != title)
            continue;
        Window window{.id = children[i], .title = title};
        XClassHint hint;
        if (XGetClassHint(display, children[i], &hint)) {
            window.wm_class_name = hint.res_name ? hint.res_name : "";
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
        found = window;
    }
    if (children)
        XFree(children);
    return found;
}

}  // namespace

// A window may be mapped before it has its final title; find_window() wants both in one look, so
// an early miss is just tried again.
std::optional<Window> wait_window(pid_t pid, const std::string& title, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto window = find_window(pid, title))
            return window;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

// This is a request to the program, which decides what to do with it. Nothing waits for the effect
// here; use Started::wait_exit() for that.
void close_window(unsigned long id)
{
    DisplayHandle handle;
    if (!handle.display)
        return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(handle.display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(handle.display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask and no propagation, the X server delivers the event to the client
    // that created the window.
    XSendEvent(handle.display, id, False, NoEventMask, &event);
    XFlush(handle.display);
}

// These are overrides for run() or Started, not a complete environment: DISPLAY and PATH still
// come from the test process.
std::map<std::string, std::string> shell_environment(const fs::path& home)
{
    std::map<std::string, std::string> vars;
    // An empty value removes the variable: nothing may steer the shell into
    // development mode or point it at other tools.
    for (const char* name : {"RUNTIME_DIR", "NODE_BIN", "WHISPER_BIN", "FFMPEG_BIN", "AUDIO_CAPTURE_BIN", "APPDIR",
                             "APPIMAGE", "XDG_DATA_HOME"})
        vars[name] = "";
    // With XDG_DATA_HOME removed above, the XDG default below HOME applies, so data lands in the
    // test's directory.
    vars["HOME"] = home.string();
    vars["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    return vars;
}

}  // namespace packaging_test
