/*
 * Starts programs for the end-to-end tests inside a directory of their own and clears up after
 * them. A test makes a mark, puts it into an environment and hands both to Launched. Children
 * inherit that environment, so marked, wait_server and the destructor can find a process by its
 * mark even after its parent has ended. Mounts carry no mark and are found by their path in
 * mountinfo.
 */
#include "e2e_support.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/poll.h"

namespace appimage_e2e {
namespace {

// What an update relaunches is started by the shell that then ends: as the
// subreaper of our tree, this process becomes its parent and can wait for it.
const bool subreaper = [] { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }();

constexpr const char* mark_name = "TVX_APPIMAGE_E2E_MARK";

// Octal escapes of mountinfo (\040 for a space and so on).
std::string unescape(const std::string& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The kernel escapes a backslash in a path too, so one seen here begins an escape. In
        // "a\040b" the backslash is at 1: the digits 040 give 32, a space, i moves to 4 and the
        // loop's own step goes on to the b. With fewer than three characters after it, a backslash
        // is copied as it is.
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

fs::path real_appimage()
{
    return test_support::paths::appimage;
}
fs::path old_image()
{
    return test_support::paths::old_update_image;
}
fs::path new_image()
{
    return test_support::paths::new_update_image;
}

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
    // Looked for in these fixed directories, not along PATH. `why` is written only when the answer
    // is false.
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (::access((fs::path(dir) / "fusermount3").c_str(), X_OK) == 0)
            return true;
    why = "mounting the image needs FUSE: no fusermount3";
    return false;
}

test_support::Environment user_environment(const fs::path& root, const std::string& mark)
{
    // Directories that exist already are accepted, so a second start in the same root finds the
    // home and cache of the first.
    fs::create_directories(root / "home");
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "cache");
    test_support::Environment env = shelltest::shell_environment(root / "home");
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
    std::random_device random;
    std::ostringstream text;
    text << std::hex << random() << random() << ::getpid();
    return text.str();
}

// `mark` must be the one that `env` carries, as the destructor finds the processes to kill by
// their environment. mark_ is declared before child_ and so is ready when the lambda names the
// error file after it; the parameter has been moved from by then.
Launched::Launched(const std::vector<std::string>& argv, const test_support::Environment& env, const fs::path& cwd,
                   const fs::path& root, std::string mark)
    : root_(root), mark_(std::move(mark)), child_([&] {
          if (!subreaper)
              throw std::runtime_error("cannot become the subreaper of the tests' processes");
          return test_support::ChildOptions{
              .argv = argv,
              .environment = env,
              .cwd = cwd,
              .out = test_support::Stream::null(),
              .err = test_support::Stream::to_file(root / ("stderr-" + mark_), true),
          };
      }())
{}

Launched::~Launched()
{
    for (const Process& left : marked(mark_))
        ::kill(left.pid, SIGKILL);
    // Comes after the kill, so that it need not last as long as the program would run. It also
    // comes before the waitpid loop below, which takes any ended child and would otherwise collect
    // this one's status.
    child_.wait();
    wait_marked_gone(mark_, 5s);
    // A FUSE server ended by SIGKILL had no chance to unmount. MNT_DETACH takes the mount out of
    // the tree even while something still uses it.
    for (const fs::path& mount : mounts_below(root_))
        ::umount2(mount.c_str(), MNT_DETACH);
    // Orphans of ours (a relaunched AppImage and its helpers) are ours to reap.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
}

std::optional<Process> process(pid_t pid)
{
    return test_support::process_info(pid);
}

std::vector<Process> marked(const std::string& mark)
{
    return test_support::processes_with(mark_name, mark);
}

std::vector<Process> wait_marked_gone(const std::string& mark, std::chrono::milliseconds timeout)
{
    return test_support::wait_none_with(mark_name, mark, timeout);
}

std::optional<Process> wait_server(const std::string& mark, std::chrono::milliseconds timeout, pid_t except)
{
    return test_support::poll_until(timeout, 50ms, [&]() -> std::optional<Process> {
        // The match is exact: two arguments, the second "server.mjs", and PORT in the environment.
        // After a relaunch the old and the new server carry the same mark, so a caller passes the
        // old pid as `except` to get the new one.
        for (Process& candidate : marked(mark))
            if (candidate.pid != except && candidate.args.size() == 2 && candidate.args[1] == "server.mjs" &&
                candidate.environment.count("PORT"))
                return std::move(candidate);
        return std::nullopt;
    });
}

std::vector<fs::path> mounts_below(const fs::path& dir)
{
    std::vector<fs::path> out;
    std::ifstream in("/proc/self/mountinfo");
    // Paths are compared as text and symbolic links are not resolved, so `dir` has to be absolute
    // and spelled as the kernel reports it, without a slash at the end.
    const std::string prefix = dir.lexically_normal().string();
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        // The mount point is the fifth field; the four before it are read only to reach it.
        fields >> id >> parent >> device >> root >> mount_point;
        const std::string point = unescape(mount_point);
        // The added slash keeps siblings out: for /tmp/a, both /tmp/a and /tmp/a/m match, but
        // /tmp/ab does not.
        if (point == prefix || point.starts_with(prefix + "/"))
            out.emplace_back(point);
    }
    return out;
}

bool is_mounted(const fs::path& path)
{
    // The list also holds mounts deeper down, which do not make `path` itself a mount point, hence
    // the comparison.
    for (const fs::path& mount : mounts_below(path))
        if (mount == path.lexically_normal())
            return true;
    return false;
}

void press(const Window& window, const std::string& keys)
{
    if (test_support::press_keys(window.id, keys) != 0)
        throw std::runtime_error("could not press " + keys);
}

}  // namespace appimage_e2e
