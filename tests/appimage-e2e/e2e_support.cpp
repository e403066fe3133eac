/*
 * Starts programs for the tests and observes them from outside, through /proc, the mount table, a
 * loopback socket and the X server. Each start gets a fresh mark in its environment, which
 * descendants inherit; marked() scans /proc for it, and wait_server, wait_marked_gone and the
 * clean-up in ~Launched build on that scan. The wait functions poll: they look first and test the
 * deadline afterwards, so even a zero timeout gets one look.
 */
#include "e2e_support.h"

#include "tests/support/test_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace appimage_e2e {
namespace {

// What an update relaunches is started by the shell that then ends: as the
// subreaper of our tree, this process becomes its parent and can wait for it.
const bool subreaper = [] { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }();

constexpr const char* mark_name = "TVX_APPIMAGE_E2E_MARK";

// Each item ends at a NUL, and the last NUL opens no further item. Empty items in between survive:
// "x\0\0" gives "x" and "", which keeps an empty command-line argument visible.
std::vector<std::string> split_nul(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, '\0');)
        out.push_back(item);
    return out;
}

// Octal escapes of mountinfo (\040 for a space and so on).
std::string unescape(const std::string& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape needs three characters after the backslash. For "\040" the digits are read as
        // octal 040, which is 32, a space; i then skips the three digits and the loop steps past
        // the fourth character.
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

fs::path real_appimage() { return TVX_E2E_APPIMAGE; }
fs::path old_image() { return TVX_E2E_OLD_IMAGE; }
fs::path new_image() { return TVX_E2E_NEW_IMAGE; }

// `why` is written only when the answer is false. The checks run from the user to the device to
// the helper, so the first obstacle is the one reported.
bool fuse_usable(std::string& why)
{
    if (::geteuid() != 0) {
        why = "mounting the image needs FUSE, which works for root here (not root)";
        return false;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why = "mounting the image needs FUSE: /dev/fuse is missing";
        return false;
    }
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (::access((fs::path(dir) / "fusermount3").c_str(), X_OK) == 0)
            return true;
    why = "mounting the image needs FUSE: no fusermount3";
    return false;
}

shelltest::Env user_environment(const fs::path& root, const std::string& mark)
{
    // HOME, TMPDIR and the cache all lie below `root`, so mounts_below(root) finds what was
    // mounted there. They have to exist before the program starts.
    fs::create_directories(root / "home");
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "cache");
    shelltest::Env env(root / "home");
    env.unset("XDG_RUNTIME_DIR")  // so that the mount lands in TMPDIR
        .unset("APPIMAGE_EXTRACT_AND_RUN")
        .unset("ARGV0")
        .unset("NODE_OPTIONS")
        .set("TMPDIR", (root / "tmp").string())
        .set("XDG_CACHE_HOME", (root / "cache").string())
        .set(mark_name, mark);
    return env;
}

std::string new_mark()
{
    // Two random numbers and our pid in hexadecimal, so that parallel test processes do not find
    // each other's programs. The text is also used in a file name.
    std::random_device random;
    std::ostringstream text;
    text << std::hex << random() << random() << ::getpid();
    return text.str();
}

// The members are initialised in the order of their declaration: stderr_file_ is built from `mark`
// before mark_ moves it away. Keep that order in the class.
Launched::Launched(const std::vector<std::string>& argv, const shelltest::Env& env, const fs::path& cwd,
                   const fs::path& root, std::string mark)
    : root_(root), stderr_file_(root / ("stderr-" + mark)), mark_(std::move(mark))
{
    if (!subreaper)
        throw std::runtime_error("cannot become the subreaper of the tests' processes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Descendants inherit this descriptor; O_APPEND makes their writes follow one another instead
    // of overwriting.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // File actions run in the child in the order added, so a relative stderr path is still
    // resolved against our own directory. Our working directory does not change.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // posix_spawn wants pointers to mutable characters, hence the copies. The strings must stay
    // untouched while c_args and c_env point into them.
    std::vector<std::string> args = argv;
    std::vector<char*> c_args;
    for (auto& arg : args)
        c_args.push_back(arg.data());
    c_args.push_back(nullptr);
    std::vector<std::string> entries = env.entries();
    std::vector<char*> c_env;
    for (auto& entry : entries)
        c_env.push_back(entry.data());
    c_env.push_back(nullptr);
    // The program is taken as a path, without a search of PATH. The error comes back as the
    // result, not in errno.
    const int rc = ::posix_spawn(&pid_, args.front().c_str(), &actions, nullptr, c_args.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + args.front() + ": " + std::strerror(rc));
}

Launched::~Launched()
{
    // Killing comes first: the wait for our direct child below has no timeout and relies on its
    // end.
    for (const Process& left : marked(mark_))
        ::kill(left.pid, SIGKILL);
    if (!reaped_)
        ::waitpid(pid_, nullptr, 0);
    // Zombies do not count as marked, so orphans not yet reaped do not hold this up. What remains
    // after the timeout is no obstacle, because a lazy detach also works on a busy mount.
    wait_marked_gone(mark_, 5s);
    for (const fs::path& mount : mounts_below(root_))
        ::umount2(mount.c_str(), MNT_DETACH);
    // Orphans of ours (a relaunched AppImage and its helpers) are ours to reap.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Gives the exit status, or 128 plus the signal number: an end by SIGKILL (9) reads as 137. Take
// the status once; after that the child is gone, and another call runs to its timeout.
std::optional<int> Launched::wait_exit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Tells the destructor not to wait again for a pid that may by then belong to another
            // process.
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

std::string Launched::stderr_text() const { return read_bytes(stderr_file_); }

// Gives nothing for a process that has gone or is a zombie. It may end between two reads, so the
// later fields can be empty even in a returned result.
std::optional<Process> process(pid_t pid)
{
    const fs::path dir = "/proc/" + std::to_string(pid);
    const std::string stat = read_bytes(dir / "stat");
    // The command name stands in parentheses and may itself contain spaces and parentheses, so
    // only the last one ends it. From "12 (a) b) S 7" the rest is "S 7": state S, parent 7.
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 > stat.size())
        return std::nullopt;
    std::istringstream rest(stat.substr(paren + 2));
    std::string state;
    Process found{.pid = pid};
    rest >> state >> found.parent;
    if (state == "Z" || state == "X")
        return std::nullopt;
    // A link that cannot be read leaves its path empty instead of throwing.
    std::error_code ignored;
    found.exe = fs::read_symlink(dir / "exe", ignored);
    found.cwd = fs::read_symlink(dir / "cwd", ignored);
    found.args = split_nul(read_bytes(dir / "cmdline"));
    // This is the environment the process was started with; later changes by its own code need not
    // show. The split is at the first '=', so "A=b=c" gives A the value "b=c".
    for (const std::string& entry : split_nul(read_bytes(dir / "environ")))
        if (auto eq = entry.find('='); eq != std::string::npos)
            found.environment[entry.substr(0, eq)] = entry.substr(eq + 1);
    return found;
}

std::vector<Process> marked(const std::string& mark)
{
    std::vector<Process> out;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        // The destructor of Launched kills whatever is returned here, so the test process itself
        // must never be in the list.
        if (pid == ::getpid())
            continue;
        auto found = process(pid);
        if (!found)
            continue;
        auto it = found->environment.find(mark_name);
        if (it != found->environment.end() && it->second == mark)
            out.push_back(std::move(*found));
    }
    return out;
}

std::vector<Process> wait_marked_gone(const std::string& mark, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = marked(mark);
        // An empty list means success; at the deadline the same return hands over the processes
        // still alive.
        if (left.empty() || std::chrono::steady_clock::now() >= deadline)
            return left;
        std::this_thread::sleep_for(50ms);
    }
}

std::optional<Process> wait_server(const std::string& mark, std::chrono::milliseconds timeout, pid_t except)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Exactly two arguments are required, the interpreter and the script. `except` is for an
        // update, when the old and the new server carry the same mark and the old one may still be
        // running.
        for (Process& candidate : marked(mark))
            if (candidate.pid != except && candidate.args.size() == 2 && candidate.args[1] == "server.mjs" &&
                candidate.environment.count("PORT"))
                return std::move(candidate);
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

std::vector<fs::path> mounts_below(const fs::path& dir)
{
    std::vector<fs::path> out;
    std::ifstream in("/proc/self/mountinfo");
    // The comparison is by text and mountinfo holds resolved paths, so pass `dir` canonical and
    // without a trailing slash. The slash added below keeps siblings out: "/tmp/a" matches
    // "/tmp/a/m" but not "/tmp/ab".
    const std::string prefix = dir.lexically_normal().string();
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        fields >> id >> parent >> device >> root >> mount_point;
        const std::string point = unescape(mount_point);
        if (point == prefix || point.starts_with(prefix + "/"))
            out.emplace_back(point);
    }
    return out;
}

// Only a mount exactly at `path` counts, not one further down.
bool is_mounted(const fs::path& path)
{
    for (const fs::path& mount : mounts_below(path))
        if (mount == path.lexically_normal())
            return true;
    return false;
}

std::string http_get(unsigned port, const std::string& target)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The limit holds for each single receive, not for the whole answer. When it strikes, the loop
    // ends and the part received so far is returned.
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // HTTP/1.0 without keep-alive lets the server close the connection after its answer, so
        // reading until the end yields the whole of it, headers included.
        const std::string request =
            "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the peer into an error; otherwise SIGPIPE
        // could end the test process.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[16384];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

std::optional<Window> wait_window(pid_t pid, const std::string& title, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The list is fetched anew in each round, and the title must match in full.
        for (Window& window : shelltest::windows_of(pid))
            if (window.title == title)
                return std::move(window);
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

// Also true at once if no such window ever appeared, so wait for it to be shown first where that
// matters.
bool wait_window_gone(pid_t pid, const std::string& title, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool shown = false;
        for (const Window& window : shelltest::windows_of(pid))
            shown = shown || window.title == title;
        if (!shown)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

void press(const Window& window, const std::string& keys)
{
    std::vector<std::string> argv{TVX_XDOTOOL, "key", "--window", std::to_string(window.id)};
    // Keys are separated by white space and pressed in order by one xdotool call: "Tab Return"
    // becomes two arguments.
    std::istringstream each(keys);
    for (std::string key; each >> key;)
        argv.push_back(key);
    if (run(argv) != 0)
        throw std::runtime_error("xdotool could not press " + keys);
}

// A file that cannot be opened gives an empty string, the same as an empty file; process() relies
// on this for a pid that has gone.
std::string read_bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // A /proc file of a process that ends while we read it fails with ESRCH,
    // which the stream library throws; such a process is simply gone.
    try {
        // Reads to the end without asking for the size, which /proc files report as 0.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

int run(const std::vector<std::string>& argv)
{
    return test_support::run_quietly(argv);
}

}  // namespace appimage_e2e
