#include "packaging/appimage/fuse_mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "packaging/appimage/location.h"
#include "packaging/appimage/reader.h"
#include "packaging/appimage/squashfs.h"
#include "packaging/appimage/start_profile.h"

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
std::string mount_parent()
{
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    // The system temporary directory as the shell's installer reads it.
    for (const std::string& dir :
         {std::string(runtime_dir ? runtime_dir : ""), base::system_temp_directory().string()}) {
        if (dir.empty() || dir[0] != '/' || access(dir.c_str(), W_OK | X_OK) != 0)
            continue;
        if (auto trusted = trusted_directory(dir, Missing::Fail))
            return *trusted;
    }
    return "/tmp";
}

// libfuse reports through its log hook; the messages would only be noise before a
// silent fallback to extraction.
void quiet_log(enum fuse_log_level, const char*, va_list) {}

// Decoded blocks kept for reads that share a block (a page fault, then the
// kernel's read-ahead of the next pages) and for the threads below.
constexpr std::size_t block_cache_bytes = 48 << 20;
// The kernel's requests are served by several threads at once, so that the
// page faults of a starting program do not queue behind one decompression.
constexpr unsigned max_idle_server_threads = 16;
// Read ahead as soon as the mount is there, in pieces spread over a few
// threads, into the kernel's page cache, which keep_cache preserves across
// opens: what the image's start profile lists, in its order, and nothing
// else, since decoding the rest would cost the CPU time of reading every
// byte of the image at every start for pages no start asks for. An image
// without a sound profile has its files read ahead whole, largest first (the
// JavaScript runtime dwarfs the rest). Bounded, so that a large AppDir is not
// read whole at every start.
constexpr unsigned read_ahead_threads = 6;
constexpr std::uint64_t read_ahead_piece = 2 << 20;
constexpr std::uint64_t read_ahead_budget = 384ull << 20;
constexpr std::size_t read_ahead_max_files = 20000;
constexpr int read_ahead_max_depth = 32;

// The library keeps its metadata caches without locks: every operation that
// goes through it runs under this one. Reads of file contents do not.
std::mutex metadata_mutex;
std::unique_ptr<BlockCache> block_cache;
std::unique_ptr<DataReader> data_reader;
Serving serving = Serving::Start;
std::unordered_map<sqfs_inode_id, std::shared_ptr<const FileLayout>> layouts;
// A descriptor of the FUSE device of our own, for the read-ahead's store
// notifications: libfuse closes its descriptor when it unmounts, while a
// read-ahead thread (at idle priority, perhaps not scheduled for a while) may
// be about to write. At shutdown this one is pointed at /dev/null in one step
// (dup2), so a late store goes nowhere, never to a closed or reused
// descriptor; nothing waits for those threads, and the device's last
// descriptor is still libfuse's, whose closing ends every pending request.
int store_fd = -1;

void retire_store_fd()
{
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (store_fd >= 0 && null >= 0)
        dup2(null, store_fd);
}

bool store_in_kernel_cache(fuse_ino_t ino, std::uint64_t offset, const char* data, std::size_t size)
{
    fuse_out_header header{};
    fuse_notify_store_out store{};
    header.len = static_cast<std::uint32_t>(sizeof header + sizeof store + size);
    header.error = FUSE_NOTIFY_STORE;
    header.unique = 0;
    store.nodeid = ino;
    store.offset = offset;
    store.size = static_cast<std::uint32_t>(size);
    iovec parts[] = {{&header, sizeof header}, {&store, sizeof store}, {const_cast<char*>(data), size}};
    ssize_t written;
    do
        written = writev(store_fd, parts, 3);
    while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(header.len);
}

// What the read-ahead threads opened, by thread id: the kernel's inode number
// for the file and its layout, so that the thread can decode the blocks itself
// and store them straight into the kernel's page cache.
struct Opened {
    fuse_ino_t ino = 0;
    std::shared_ptr<const FileLayout> layout;
};
std::mutex read_ahead_mutex;
std::unordered_map<pid_t, Opened> read_ahead_opens;

// When the loop ends, libfuse cancels its worker threads. A handler must not be
// cancelled halfway (holding the lock, or owing waiters a block): cancellation
// waits until it has replied.
class NoCancel {
public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    ~NoCancel() { pthread_setcancelstate(previous_, nullptr); }
    NoCancel(const NoCancel&) = delete;
    NoCancel& operator=(const NoCancel&) = delete;

private:
    int previous_ = 0;
};

template <auto operation, typename... Args>
void serialized(Args... args)
{
    NoCancel no_cancel;
    std::lock_guard lock(metadata_mutex);
    operation(args...);
}

void op_init(void*, fuse_conn_info* conn)
{
    // Room for the read-ahead of several threads and the kernel's own.
    conn->max_background = 64;
    conn->congestion_threshold = 48;
    // While a start is recorded, the kernel asks for exactly the pages that
    // are read, with no margin around them.
    if (serving == Serving::Recording)
        conn->max_readahead = 0;
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    NoCancel no_cancel;
    std::shared_ptr<const FileLayout> layout;
    {
        std::lock_guard lock(metadata_mutex);
        sqfs_ll_i lli;
        if (sqfs_ll_iget(req, &lli, ino) != SQFS_OK) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        if ((sqfs_mode(lli.inode.base.inode_type) & S_IFMT) != S_IFREG) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        // By the image's own inode, which no forget can give to another file.
        const sqfs_inode_id id = lli.ll->ino_sqfs(lli.ll, ino);
        if (auto found = layouts.find(id); found != layouts.end()) {
            layout = found->second;
        } else {
            auto made = file_layout(&lli.ll->fs, lli.inode);
            if (!made) {
                fuse_reply_err(req, EIO);
                return;
            }
            layout = std::make_shared<const FileLayout>(std::move(*made));
            layouts.emplace(id, layout);
        }
    }
    {
        std::lock_guard lock(read_ahead_mutex);
        if (auto reader = read_ahead_opens.find(fuse_req_ctx(req)->pid); reader != read_ahead_opens.end())
            reader->second = {ino, layout};
    }
    auto* held = new std::shared_ptr<const FileLayout>(std::move(layout));
    fi->fh = reinterpret_cast<std::uint64_t>(held);
    // The image never changes under the mount: what the kernel has cached
    // from an earlier open stays valid.
    fi->keep_cache = 1;
    if (fuse_reply_open(req, fi) != 0)
        delete held;
}

void op_read(fuse_req_t req, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* fi)
{
    NoCancel no_cancel;
    const auto& layout = **reinterpret_cast<std::shared_ptr<const FileLayout>*>(fi->fh);
    thread_local std::vector<char> buffer;
    if (buffer.size() < size)
        buffer.resize(size);
    auto read = data_reader->read(layout, static_cast<std::uint64_t>(offset), size, buffer.data());
    if (!read)
        fuse_reply_err(req, EIO);
    else
        fuse_reply_buf(req, buffer.data(), *read);
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    NoCancel no_cancel;
    delete reinterpret_cast<std::shared_ptr<const FileLayout>*>(fi->fh);
    fuse_reply_err(req, 0);
}

struct Piece {
    std::string path;
    std::uint64_t offset;
    std::uint64_t length;
};

void collect_files(const std::string& dir, int depth, std::vector<std::pair<std::uint64_t, std::string>>& files)
{
    if (depth > read_ahead_max_depth)
        return;
    DIR* listing = opendir(dir.c_str());
    if (!listing)
        return;
    while (const dirent* entry = readdir(listing)) {
        if (files.size() >= read_ahead_max_files)
            break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + std::string(name);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            collect_files(path, depth + 1, files);
        else if (S_ISREG(st.st_mode) && st.st_size > 0)
            files.emplace_back(static_cast<std::uint64_t>(st.st_size), path);
    }
    closedir(listing);
}

// Puts pieces of the image's files into the kernel's page cache until they run
// out or the server stops. The threads decode at the lowest priority, so that
// on a busy machine they take no time from the start they serve; what they
// have not reached yet is decoded on demand by the server's threads. Errors (a
// damaged block) are left to the real reader.
class ReadAhead {
public:
    explicit ReadAhead(std::string root) : root_(std::move(root))
    {
        // Signals are the main thread's: the loop ends when one reaches it.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        for (unsigned i = 0; i < read_ahead_threads; ++i)
            threads_.emplace_back([this, i] { work(i == 0); });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
    }

    // Threads still reading are ended with the process.
    ~ReadAhead()
    {
        for (auto& thread : threads_)
            thread.detach();
    }

private:
    // The profile's ranges when the image has a sound one.
    bool plan_from_profile()
    {
        const int fd = open((root_ + "/" + start_profile_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        std::string text;
        char chunk[16384];
        ssize_t n;
        while ((n = read(fd, chunk, sizeof chunk)) > 0 && text.size() < (64u << 20))
            text.append(chunk, static_cast<std::size_t>(n));
        close(fd);
        auto ranges = n == 0 ? parse_start_profile(text) : std::nullopt;
        if (!ranges)
            return false;
        std::uint64_t planned = 0;
        std::lock_guard lock(mutex_);
        for (const auto& range : *ranges) {
            for (std::uint64_t done = 0; done < range.length && planned < read_ahead_budget;) {
                const std::uint64_t length = std::min(read_ahead_piece, range.length - done);
                pieces_.push_back({root_ + "/" + range.path, range.offset + done, length});
                planned += length;
                done += length;
            }
        }
        planned_ = true;
        return true;
    }

    void plan()
    {
        if (plan_from_profile())
            return;
        std::vector<std::pair<std::uint64_t, std::string>> files;
        collect_files(root_, 0, files);
        std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::uint64_t planned = 0;
        std::lock_guard lock(mutex_);
        for (const auto& [size, path] : files) {
            for (std::uint64_t offset = 0; offset < size && planned < read_ahead_budget; offset += read_ahead_piece) {
                const std::uint64_t length = std::min(read_ahead_piece, size - offset);
                pieces_.push_back({path, offset, length});
                planned += length;
            }
        }
        planned_ = true;
    }

    // Stores the file's blocks in [offset, offset + length) into the kernel's
    // cache; false when the kernel would not take them.
    static bool store(const Opened& opened, std::uint64_t offset, std::uint64_t length, std::vector<char>& buffer)
    {
        const FileLayout& file = *opened.layout;
        const std::uint64_t block_size = data_reader->block_size();
        const auto push = [&](const char* data, std::size_t size, std::uint64_t at) {
            return store_in_kernel_cache(opened.ino, at, data, size);
        };
        const std::uint64_t end = std::min(file.size, offset + length);
        for (std::uint64_t index = offset / block_size; index * block_size < end; ++index) {
            const std::uint64_t at = index * block_size;
            if (index >= file.blocks.size()) {
                buffer.resize(static_cast<std::size_t>(file.size - at));
                auto read = data_reader->read(file, at, buffer.size(), buffer.data(), Keep::No);
                return !read || push(buffer.data(), *read, at);
            }
            if (file.blocks[index].size_word == 0)
                continue;  // a hole: nothing to decode
            const std::size_t want = static_cast<std::size_t>(std::min(block_size, file.size - at));
            auto block = data_reader->block(file.blocks[index], want, Keep::No);
            if (!block)
                return true;
            if (!push((*block)->data(), want, at))
                return false;
        }
        return true;
    }

    void work(bool planner)
    {
        const pid_t self = gettid();
        {
            std::lock_guard lock(read_ahead_mutex);
            read_ahead_opens[self] = {};
        }
        setpriority(PRIO_PROCESS, static_cast<id_t>(self), 19);
        const sched_param idle{.sched_priority = 0};
        sched_setscheduler(0, SCHED_IDLE, &idle);
        if (planner) {
            plan();
            ready_.notify_all();
        }
        std::vector<char> buffer;
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || planned_; });
                if (stopping_ || next_ >= pieces_.size())
                    return;
                piece = pieces_[next_++];
            }
            const int fd = open(piece.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            Opened opened;
            {
                std::lock_guard lock(read_ahead_mutex);
                opened = std::exchange(read_ahead_opens[self], {});
            }
            if (opened.layout && store(opened, piece.offset, piece.length, buffer)) {
                close(fd);
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    close(fd);
                    return;
                }
            }
            // Read through the mount instead, which fills the cache as well.
            buffer.resize(1 << 20);
            for (std::uint64_t done = 0; done < piece.length;) {
                const std::size_t want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), piece.length - done));
                const ssize_t n = pread(fd, buffer.data(), want, static_cast<off_t>(piece.offset + done));
                if (n <= 0)
                    break;
                done += static_cast<std::uint64_t>(n);
            }
            close(fd);
        }
    }

    std::string root_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Piece> pieces_;
    std::size_t next_ = 0;
    bool planned_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

[[noreturn]] void serve(const Image& image, const std::string& mount_point, int ready_fd, pid_t parent)
{
    // The mount must not outlive the runtime, even one that is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(1);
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
    block_cache = std::make_unique<BlockCache>(block_cache_bytes);
    data_reader = std::make_unique<DataReader>(&ll->fs, *block_cache);

    fuse_lowlevel_ops ops{};
    ops.init = op_init;
    ops.lookup = serialized<sqfs_ll_op_lookup, fuse_req_t, fuse_ino_t, const char*>;
    ops.forget = serialized<sqfs_ll_op_forget, fuse_req_t, fuse_ino_t, unsigned long>;
    ops.getattr = serialized<sqfs_ll_op_getattr, fuse_req_t, fuse_ino_t, fuse_file_info*>;
    ops.readlink = serialized<sqfs_ll_op_readlink, fuse_req_t, fuse_ino_t>;
    ops.open = op_open;
    ops.read = op_read;
    ops.release = op_release;
    ops.opendir = serialized<sqfs_ll_op_opendir, fuse_req_t, fuse_ino_t, fuse_file_info*>;
    ops.readdir = serialized<sqfs_ll_op_readdir, fuse_req_t, fuse_ino_t, std::size_t, off_t, fuse_file_info*>;
    ops.releasedir = serialized<sqfs_ll_op_releasedir, fuse_req_t, fuse_ino_t, fuse_file_info*>;
    ops.statfs = serialized<stfs_ll_op_statfs, fuse_req_t, fuse_ino_t>;
    ops.create = serialized<sqfs_ll_op_create, fuse_req_t, fuse_ino_t, const char*, mode_t, fuse_file_info*>;
    ops.listxattr = serialized<sqfs_ll_op_listxattr, fuse_req_t, fuse_ino_t, std::size_t>;
    ops.getxattr = serialized<sqfs_ll_op_getxattr, fuse_req_t, fuse_ino_t, const char*, std::size_t>;

    char program[] = "tallyvox-appimage";
    char option[] = "-o";
    char options[] = "ro,nodev,nosuid,fsname=tallyvox,subtype=tallyvox";
    char* argv[] = {program, option, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, ll);
    if (!session || fuse_set_signal_handlers(session) != 0)
        _exit(1);
    if (fuse_session_mount(session, mount_point.c_str()) != 0)
        _exit(1);
    if (write(ready_fd, &ready_byte, 1) != 1) {
        fuse_session_unmount(session);
        _exit(1);
    }
    close(ready_fd);

    store_fd = fcntl(fuse_session_fd(session), F_DUPFD_CLOEXEC, 0);
    // The read-ahead's requests come through the kernel like anyone's, so the
    // loop must be running to answer them; it starts below, at once.
    std::optional<ReadAhead> read_ahead;
    if (serving == Serving::Start)
        read_ahead.emplace(mount_point);
    fuse_loop_config config{};
    config.clone_fd = 0;
    config.max_idle_threads = max_idle_server_threads;
    fuse_session_loop_mt(session, &config);
    if (read_ahead)
        read_ahead->stop();
    retire_store_fd();
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    rmdir(mount_point.c_str());
    // Read-ahead threads may still wait on the gone mount: the process ends
    // without tearing down what they might touch.
    _exit(0);
}

// Waits for the server to exit; false when it did not in time. A pidfd wakes us
// the moment it exits; kernels without one get a short polling loop.
bool wait_for(pid_t pid, std::chrono::steady_clock::duration timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int status;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            if (pidfd >= 0)
                close(pidfd);
            return true;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            if (pidfd >= 0)
                close(pidfd);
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

Result<FuseMount> FuseMount::mount(const Image& image, Serving how)
{
    if (access("/dev/fuse", F_OK) != 0)
        return fail("no /dev/fuse");
    std::string mount_point = mount_parent() + "/.mount_Tallyv-XXXXXX";
    if (!mkdtemp(mount_point.data()))
        return fail_errno("cannot create", mount_point);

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
        serving = how;
        serve(image, mount_point, ready[1], parent);
    }
    close(ready[1]);

    // One byte once mounted; end of file when the server gave up.
    pollfd wait{.fd = ready[0], .events = POLLIN, .revents = 0};
    int polled;
    do
        polled = poll(&wait, 1, static_cast<int>(std::chrono::milliseconds(mount_timeout).count()));
    while (polled < 0 && errno == EINTR);
    char byte = 0;
    const bool mounted = polled == 1 && read(ready[0], &byte, 1) == 1 && byte == ready_byte;
    close(ready[0]);
    FuseMount result(server, std::move(mount_point));
    if (!mounted)
        return fail("the FUSE mount failed");
    return result;
}

FuseMount::FuseMount(pid_t server, std::string mount_point) : server_(server), mount_point_(std::move(mount_point)) {}

FuseMount::FuseMount(FuseMount&& other) noexcept
    : server_(std::exchange(other.server_, -1)), mount_point_(std::move(other.mount_point_))
{}

FuseMount::~FuseMount()
{
    unmount();
}

void FuseMount::unmount()
{
    if (server_ < 0)
        return;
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
