#include "packaging/appimage/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "packaging/appimage/extract.h"
#include "packaging/appimage/location.h"
#include "packaging/appimage/squashfs.h"

// Header-only use: nothing more to link, and the dispatch picks no code at run time.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace appimage {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t key_bytes = sizeof(XXH128_canonical_t);
constexpr std::size_t hash_chunk = 1 << 20;
constexpr std::string_view temp_prefix = ".tmp-";
constexpr std::string_view trash_prefix = ".trash-";
// An entry being pruned by another instance is gone within moments; past this
// many looks we give up rather than spin.
constexpr int acquire_attempts = 50;
constexpr auto acquire_retry = 20ms;
// A start reaches its window in well under this; the flushes come after it.
constexpr auto durable_delay = 2s;

// The test build of the runtime ends itself at the step that
// TALLYVOX_TEST_KILL_AT names, as a crash or a power cut would end it there;
// the runtime that ships has no such hook.
void step(const char* name)
{
#ifdef TALLYVOX_TEST_CACHE_STEPS
    const char* at = std::getenv("TALLYVOX_TEST_KILL_AT");
    if (at && std::string_view(at) == name)
        raise(SIGKILL);
#else
    (void)name;
#endif
}

bool is_complete(int fd)
{
    struct stat st;
    return fstatat(fd, complete_mark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Moved aside first, so that no instance can start from a half-removed tree;
// the caller holds the exclusive lock on `name`.
void discard(int base_fd, const std::string& base, const std::string& name)
{
    std::string trash = name;
    if (!name.starts_with(trash_prefix)) {
        std::string aside = base + "/" + std::string(trash_prefix) + "XXXXXX";
        if (!mkdtemp(aside.data()))
            return;
        trash = aside.substr(base.size() + 1);
        if (renameat(base_fd, name.c_str(), base_fd, trash.c_str()) != 0) {
            unlinkat(base_fd, trash.c_str(), AT_REMOVEDIR);
            return;
        }
    }
    remove_tree(base_fd, trash);
}

bool same_file(int fd, const std::string& path)
{
    struct stat open_st, path_st;
    return fstat(fd, &open_st) == 0 && lstat(path.c_str(), &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
           open_st.st_ino == path_st.st_ino;
}

bool is_key(std::string_view name)
{
    return name.size() == 2 * key_bytes && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Opens and share-locks the entry at `path`; -1 when it is missing or being
// pruned right now.
int lock_existing(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_SH | LOCK_NB) == 0 && same_file(fd, path))
        return fd;
    close(fd);
    return -1;
}

// Extracts the image into a fresh temporary directory and renames it to `key`.
// Returns the locked entry, -1 when another instance put its own there first.
Result<int> extract_entry(const Image& image, const std::string& base, const std::string& key)
{
    std::string temp = base + "/" + std::string(temp_prefix) + key + "-XXXXXX";
    if (!mkdtemp(temp.data()))
        return fail_errno("cannot create", temp);
    const int fd = open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Held from the start, so that a pruning instance leaves this one alone.
    if (fd < 0 || flock(fd, LOCK_SH) != 0) {
        const int err = errno;
        if (fd >= 0)
            close(fd);
        rmdir(temp.c_str());
        return fail_errno("cannot lock", temp, err);
    }
    const int base_fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string temp_name = temp.substr(base.size() + 1);
    auto discard = [&](Result<int> result) -> Result<int> {
        remove_tree(base_fd, temp_name);
        close(fd);
        if (base_fd >= 0)
            close(base_fd);
        return result;
    };
    if (base_fd < 0)
        return discard(fail_errno("cannot open", base));

    auto fs = Squashfs::open(image);
    if (!fs)
        return discard(std::unexpected(fs.error()));
    // Written without flushing: the start runs from the tree at once, and
    // make_durable flushes it meanwhile. Until its mark is on disk nothing
    // trusts the tree after a power cut (see cache.h).
    step("extracting");
    if (auto done = extract_tree(fs->get(), fd, {.shown_root = temp, .reserved_root_name = complete_mark}); !done)
        return discard(std::unexpected(done.error()));
    step("extracted");
    if (renameat2(base_fd, temp_name.c_str(), base_fd, key.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST || errno == ENOTEMPTY)
            return discard(-1);
        return discard(fail_errno("cannot rename", temp));
    }
    close(base_fd);
    return fd;
}

}  // namespace

Result<std::string> cache_base()
{
    std::vector<std::string> candidates;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/')
        candidates.emplace_back(xdg);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        candidates.push_back(std::string(home) + "/.cache");
    if (candidates.empty())
        return fail("neither XDG_CACHE_HOME nor HOME names a directory to extract the AppImage into");
    // A cache that someone else can change would let them choose what runs as
    // this user: such a candidate is passed over for the next.
    std::string refused;
    for (const auto& root : candidates) {
        auto base = trusted_directory(root + "/tallyvox/appimage", Missing::Create);
        if (base)
            return base;
        refused += (refused.empty() ? "" : "; ") + base.error().text;
    }
    return fail("no cache directory to extract the AppImage into: " + refused);
}

std::string image_identity(const Image& image)
{
    struct stat st;
    if (fstat(image.fd, &st) != 0)
        return {};
    char text[160];
    std::snprintf(text, sizeof text, "%llu %llu %lld %lld.%09ld %lld.%09ld\n",
                  static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                  static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                  static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    return text;
}

namespace {

// The key of a complete entry made from this very image file, if one is there.
std::optional<std::string> known_key(const std::string& base, const std::string& identity)
{
    if (identity.empty())
        return std::nullopt;
    DIR* dir = opendir(base.c_str());
    if (!dir)
        return std::nullopt;
    std::optional<std::string> found;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!is_key(name))
            continue;
        const std::string mark = name + "/" + complete_mark;
        const int fd = openat(dirfd(dir), mark.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        char text[160];
        const ssize_t n = read(fd, text, sizeof text);
        close(fd);
        if (n > 0 && std::string_view(text, static_cast<std::size_t>(n)) == identity) {
            found = name;
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

Result<std::string> image_key(const Image& image)
{
    XXH3_state_t* state = XXH3_createState();
    if (!state || XXH3_128bits_reset(state) != XXH_OK)
        return fail("cannot hash the image");
    std::vector<unsigned char> buffer(hash_chunk);
    for (std::uint64_t offset = image.offset; offset < image.size;) {
        const ssize_t n = pread(image.fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            XXH3_freeState(state);
            return fail_errno("cannot read", image.path, n == 0 ? EIO : errno);
        }
        XXH3_128bits_update(state, buffer.data(), static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state));
    XXH3_freeState(state);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : canonical.digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

Result<CacheEntry> CacheEntry::acquire(const Image& image)
{
    auto base = cache_base();
    if (!base)
        return std::unexpected(base.error());
    const std::string identity = image_identity(image);
    Result<std::string> key = fail("");
    if (auto known = known_key(*base, identity))
        key = *known;
    else
        key = image_key(image);
    if (!key)
        return std::unexpected(key.error());
    const std::string path = *base + "/" + *key;

    for (int attempt = 0; attempt < acquire_attempts; ++attempt) {
        if (const int fd = lock_existing(path); fd >= 0) {
            if (is_complete(fd))
                return CacheEntry(fd, *base, *key, true, identity);
            // Not marked. Held by nobody else: possibly from before a power
            // cut, so removed and extracted again. Held by a running instance
            // (the one making it durable right now, or one whose runtime was
            // ended before it was done): made durable here, then used.
            flock(fd, LOCK_UN);
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                if (same_file(fd, path)) {
                    const int base_fd = open(base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    if (base_fd >= 0) {
                        discard(base_fd, *base, *key);
                        close(base_fd);
                    }
                }
                close(fd);
                continue;
            }
            if (flock(fd, LOCK_SH | LOCK_NB) != 0 || !same_file(fd, path)) {
                close(fd);
                std::this_thread::sleep_for(acquire_retry);
                continue;
            }
            if (auto durable = make_durable(fd, *base, path, identity); !durable) {
                close(fd);
                return std::unexpected(durable.error());
            }
            return CacheEntry(fd, *base, *key, true, identity);
        }
        if (access(path.c_str(), F_OK) == 0) {
            // Present but held exclusively: another instance is pruning it.
            std::this_thread::sleep_for(acquire_retry);
            continue;
        }
        auto made = extract_entry(image, *base, *key);
        if (!made)
            return std::unexpected(made.error());
        if (*made >= 0) {
            step("renamed");
            return CacheEntry(*made, *base, *key, false, identity);
        }
    }
    return fail("cannot take hold of the extracted AppImage in " + path);
}

Result<> make_durable(int fd, const std::string& base, const std::string& shown, const std::string& identity)
{
    // The tree first, then its name in the cache directory, then the mark:
    // each step on disk before the next begins.
    if (auto synced = sync_tree(fd, shown); !synced)
        return synced;
    const int base_fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0)
        return fail_errno("cannot open", base);
    const int base_synced = fsync(base_fd);
    const int base_err = errno;
    close(base_fd);
    if (base_synced != 0)
        return fail_errno("cannot write", base, base_err);
    step("synced");

    // The root may be read-only (it has the image's mode); it is ours, so
    // it is made writable for the mark and given its mode back.
    struct stat root;
    if (fstat(fd, &root) != 0)
        return fail_errno("cannot read", shown);
    const mode_t mode = root.st_mode & 07777;
    if ((mode & S_IWUSR) == 0)
        fchmod(fd, mode | S_IWUSR);
    int mark = openat(fd, complete_mark, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    int mark_err = errno;
    if (mark >= 0) {
        const bool written = write(mark, identity.data(), identity.size()) == static_cast<ssize_t>(identity.size()) &&
                             fdatasync(mark) == 0;
        mark_err = errno;
        close(mark);
        if (!written)
            mark = -1;
    }
    if ((mode & S_IWUSR) == 0)
        fchmod(fd, mode);
    if (mark < 0)
        return fail_errno("cannot mark complete", shown, mark_err);
    if (fsync(fd) != 0)
        return fail_errno("cannot write", shown);
    step("marked");
    return {};
}

CacheEntry::CacheEntry(int fd, std::string base, std::string key, bool complete, std::string identity)
    : fd_(fd),
      base_(std::move(base)),
      key_(std::move(key)),
      path_(base_ + "/" + key_),
      complete_(complete),
      identity_(std::move(identity))
{}

CacheEntry::CacheEntry(CacheEntry&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      base_(std::move(other.base_)),
      key_(std::move(other.key_)),
      path_(std::move(other.path_)),
      complete_(other.complete_),
      identity_(std::move(other.identity_)),
      go_(std::move(other.go_)),
      durable_(std::move(other.durable_))
{}

CacheEntry::~CacheEntry()
{
    wait_durable();
    if (fd_ >= 0)
        close(fd_);
}

void CacheEntry::make_durable_in_background()
{
    if (complete_ || durable_.joinable())
        return;
    // Signals stay the main thread's, which forwards them to AppRun.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    go_ = std::make_shared<Go>();
    durable_ = std::thread([fd = fd_, base = base_, path = path_, identity = identity_, go = go_] {
        {
            std::unique_lock lock(go->mutex);
            go->changed.wait_for(lock, durable_delay, [&] { return go->now; });
        }
        // Behind the start it serves, for the processor and the disk alike:
        // the lowest best-effort I/O priority (idle could starve it on a busy
        // disk while the runtime waits for it at the end).
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
        constexpr int ioprio_who_process = 1, ioprio_class_be = 2, ioprio_class_shift = 13;
        syscall(SYS_ioprio_set, ioprio_who_process, gettid(), (ioprio_class_be << ioprio_class_shift) | 7);
        // A failure leaves the entry unmarked: the next start deals with it.
        (void)make_durable(fd, base, path, identity);
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void CacheEntry::wait_durable()
{
    if (!durable_.joinable())
        return;
    {
        std::lock_guard lock(go_->mutex);
        go_->now = true;
    }
    go_->changed.notify_all();
    durable_.join();
}

void CacheEntry::prune_others() const
{
    const int base_fd = open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0)
        return;
    std::vector<std::string> names;
    if (DIR* dir = opendir(base_.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == key_)
                continue;
            if (is_key(name) || name.starts_with(temp_prefix) || name.starts_with(trash_prefix))
                names.emplace_back(name);
        }
        closedir(dir);
    }
    for (const auto& name : names) {
        const int fd = openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);  // in use by a running instance or an extraction in progress
            continue;
        }
        discard(base_fd, base_, name);
        close(fd);
    }
    close(base_fd);
}

}  // namespace appimage
