#include "packaging/appimage/fuse_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "packaging/appimage/location.h"
#include "packaging/appimage/squashfs.h"

namespace appimage {

namespace {

using namespace std::chrono_literals;

// fusermount3 may have to wait for a lock on /etc/mtab on odd systems; past this
// the mount counts as failed and the image is extracted instead.
constexpr auto mount_timeout = 10s;
constexpr auto unmount_timeout = 5s;
constexpr auto unmount_poll = 2ms;
constexpr char ready_byte = 'R';

// The first of these that only this user and root can change: another user
// who could rename entries there could put a tree of their own where AppRun is
// looked up before the mount is in place.
std::string mount_parent() {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* dir = std::getenv(name);
        if (!dir || dir[0] != '/' || access(dir, W_OK | X_OK) != 0) continue;
        if (auto trusted = trusted_directory(dir, Missing::Fail)) return *trusted;
    }
    return "/tmp";
}

// libfuse reports through its log hook; the messages would only be noise before a
// silent fallback to extraction.
void quiet_log(enum fuse_log_level, const char*, va_list) {}

[[noreturn]] void serve(const Image& image, const std::string& mount_point, int ready_fd, pid_t parent) {
    // The mount must not outlive the runtime, even one that is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    // A terminal's ^C goes to AppRun's process group; this server stops only
    // when the runtime says so.
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
    }
    fuse_set_log_func(quiet_log);

    auto* ll = static_cast<sqfs_ll*>(std::calloc(1, sizeof(sqfs_ll)));
    if (!ll || sqfs_init(&ll->fs, image.fd, static_cast<std::size_t>(image.offset)) != SQFS_OK ||
        sqfs_ll_init(ll) != SQFS_OK)
        _exit(1);

    fuse_lowlevel_ops ops{};
    ops.lookup = sqfs_ll_op_lookup;
    ops.forget = sqfs_ll_op_forget;
    ops.getattr = sqfs_ll_op_getattr;
    ops.readlink = sqfs_ll_op_readlink;
    ops.open = sqfs_ll_op_open;
    ops.read = sqfs_ll_op_read;
    ops.release = sqfs_ll_op_release;
    ops.opendir = sqfs_ll_op_opendir;
    ops.readdir = sqfs_ll_op_readdir;
    ops.releasedir = sqfs_ll_op_releasedir;
    ops.statfs = stfs_ll_op_statfs;
    ops.create = sqfs_ll_op_create;
    ops.listxattr = sqfs_ll_op_listxattr;
    ops.getxattr = sqfs_ll_op_getxattr;

    char program[] = "tallyvox-appimage";
    char option[] = "-o";
    char options[] = "ro,nodev,nosuid,fsname=tallyvox,subtype=tallyvox";
    char* argv[] = {program, option, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, ll);
    if (!session || fuse_set_signal_handlers(session) != 0) _exit(1);
    if (fuse_session_mount(session, mount_point.c_str()) != 0) _exit(1);
    if (write(ready_fd, &ready_byte, 1) != 1) {
        fuse_session_unmount(session);
        _exit(1);
    }
    close(ready_fd);

    fuse_session_loop(session);
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    rmdir(mount_point.c_str());
    _exit(0);
}

// Waits for the server to exit; false when it did not in time. A pidfd wakes us
// the moment it exits; kernels without one get a short polling loop.
bool wait_for(pid_t pid, std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int status;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            if (pidfd >= 0) close(pidfd);
            return true;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            if (pidfd >= 0) close(pidfd);
            return false;
        }
        if (pidfd >= 0) {
            pollfd exited{.fd = pidfd, .events = POLLIN, .revents = 0};
            poll(&exited, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        } else {
            std::this_thread::sleep_for(unmount_poll);
        }
    }
}

}  // namespace

Result<FuseMount> FuseMount::mount(const Image& image) {
    if (access("/dev/fuse", F_OK) != 0) return fail("no /dev/fuse");
    std::string mount_point = mount_parent() + "/.mount_Tallyv-XXXXXX";
    if (!mkdtemp(mount_point.data())) return fail_errno("cannot create", mount_point);

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        rmdir(mount_point.c_str());
        return fail_errno("cannot create a pipe", "");
    }
    const pid_t parent = getpid();
    const pid_t server = fork();
    if (server < 0) {
        close(ready[0]);
        close(ready[1]);
        rmdir(mount_point.c_str());
        return fail_errno("cannot fork", "");
    }
    if (server == 0) {
        close(ready[0]);
        serve(image, mount_point, ready[1], parent);
    }
    close(ready[1]);

    // One byte once mounted; end of file when the server gave up.
    pollfd wait{.fd = ready[0], .events = POLLIN, .revents = 0};
    int polled;
    do polled = poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(mount_timeout).count()));
    while (polled < 0 && errno == EINTR);
    char byte = 0;
    const bool mounted = polled == 1 && read(ready[0], &byte, 1) == 1 && byte == ready_byte;
    close(ready[0]);
    FuseMount result(server, std::move(mount_point));
    if (!mounted) return fail("the FUSE mount failed");
    return result;
}

FuseMount::FuseMount(pid_t server, std::string mount_point) : server_(server), mount_point_(std::move(mount_point)) {}

FuseMount::FuseMount(FuseMount&& other) noexcept
    : server_(std::exchange(other.server_, -1)), mount_point_(std::move(other.mount_point_)) {}

FuseMount::~FuseMount() { unmount(); }

void FuseMount::unmount() {
    if (server_ < 0) return;
    kill(server_, SIGTERM);
    if (!wait_for(server_, unmount_timeout)) {
        kill(server_, SIGKILL);
        wait_for(server_, unmount_timeout);
        umount2(mount_point_.c_str(), MNT_DETACH);
    }
    server_ = -1;
    rmdir(mount_point_.c_str());
}

}  // namespace appimage
