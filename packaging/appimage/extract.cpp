#include "packaging/appimage/extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "packaging/appimage/reader.h"
#include "packaging/appimage/squashfs.h"
#include "packaging/appimage/text.h"

namespace appimage {

namespace {

// A crafted image can make a directory its own descendant; the depth bound turns
// that into an error instead of an endless walk.
constexpr std::size_t max_depth = 128;
// Every directory inode is entered once; but inodes can share one listing, so
// the entries are bounded as well. Far above any AppDir (ours has some
// thousands), far below what would fill a disk with names.
constexpr std::size_t max_entries = 1 << 21;
// Decompression is what extraction costs: the contents are written by a pool
// of threads, a large file in pieces of this many blocks.
constexpr unsigned max_writers = 16;
constexpr std::size_t blocks_per_piece = 16;
constexpr std::size_t max_queued = 256;
// Fragment blocks hold the tails of many small files, which follow one another
// in the walk; data blocks are read once and not kept.
constexpr std::size_t fragment_cache_bytes = 8 << 20;
constexpr std::size_t max_entry_name = 0x10000;  // a 16-bit size field, plus one
// Set-id bits are dropped, as the FUSE mount (nosuid) ignores them too.
constexpr mode_t kept_mode_bits = 01777;

struct Level {
    std::string name;
    int fd = -1;
    mode_t mode = 0;
    std::uint32_t mtime = 0;
    bool owned = true;  // whether we close fd
};

bool is_safe_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

void set_times(int fd, std::uint32_t mtime)
{
    const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = mtime, .tv_nsec = 0}};
    futimens(fd, times);
}

// A file made by the walk whose contents the pool writes, in pieces of a few
// blocks, so that one large file spreads over every thread. Whoever writes the
// last piece gives the file its length, mode and time and closes it.
struct OpenFile {
    OpenFile(int fd, FileLayout layout, mode_t mode, std::uint32_t mtime, std::string path, std::string shown)
        : fd(fd), layout(std::move(layout)), mode(mode), mtime(mtime), path(std::move(path)), shown(std::move(shown))
    {}
    int fd;
    FileLayout layout;
    mode_t mode;
    std::uint32_t mtime;
    std::string path;   // inside the image, for "damaged" messages
    std::string shown;  // on disk, for write errors
    std::atomic<std::size_t> pieces_left{0};
    std::atomic<bool> ok{true};
};

class Writers {
public:
    explicit Writers(const DataReader& reader) : reader_(reader)
    {
        const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, max_writers);
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this] { work(); });
    }

    ~Writers() { finish(); }

    void add(std::shared_ptr<OpenFile> file)
    {
        const std::size_t blocks = file->layout.blocks.size() + (file->layout.has_tail ? 1 : 0);
        const std::size_t pieces = std::max<std::size_t>(1, (blocks + blocks_per_piece - 1) / blocks_per_piece);
        file->pieces_left = pieces;
        std::unique_lock lock(mutex_);
        // Bounded, so that open descriptors stay few whatever the image holds.
        space_.wait(lock, [&] { return queue_.size() < max_queued; });
        for (std::size_t piece = 0; piece < pieces; ++piece)
            queue_.push_back({file, piece * blocks_per_piece});
        ready_.notify_all();
    }

    // The first failure so far, to stop the walk early.
    Result<> error()
    {
        std::lock_guard lock(mutex_);
        return error_;
    }

    Result<> finish()
    {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            ready_.notify_all();
        }
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
        return error();
    }

private:
    struct Piece {
        std::shared_ptr<OpenFile> file;
        std::size_t first_block;
    };

    void work()
    {
        std::vector<char> buffer;
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                piece = std::move(queue_.front());
                queue_.pop_front();
                space_.notify_one();
            }
            OpenFile& file = *piece.file;
            if (file.ok) {
                if (auto written = write_piece(file, piece.first_block, buffer); !written) {
                    file.ok = false;
                    report(written.error());
                }
            }
            if (--file.pieces_left == 0)
                close_file(file);
        }
    }

    Result<> write_piece(OpenFile& file, std::size_t first_block, std::vector<char>& buffer)
    {
        const FileLayout& layout = file.layout;
        const std::uint64_t block_size = reader_.block_size();
        const std::size_t last = std::min(first_block + blocks_per_piece, layout.blocks.size());
        const auto write_at = [&](const char* data, std::size_t size, std::uint64_t offset) -> Result<> {
            while (size > 0) {
                const ssize_t n = pwrite(file.fd, data, size, static_cast<off_t>(offset));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return fail_errno("cannot write", file.shown);
                data += n;
                size -= static_cast<std::size_t>(n);
                offset += static_cast<std::uint64_t>(n);
            }
            return {};
        };
        const auto damaged = [&] { return fail("the AppImage is damaged: \"" + file.path + "\" cannot be read"); };
        for (std::size_t index = first_block; index < last; ++index) {
            const std::uint64_t offset = index * block_size;
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(block_size, layout.size - offset));
            // A hole stays a hole on disk: a few KiB of image may stand for
            // gigabytes of zeros. The length is set when the file is closed.
            if (layout.blocks[index].size_word == 0)
                continue;
            auto block = reader_.block(layout.blocks[index], want, Keep::No);
            if (!block)
                return damaged();
            if (auto written = write_at((*block)->data(), want, offset); !written)
                return written;
        }
        if (layout.has_tail && first_block + blocks_per_piece > layout.blocks.size()) {
            const std::uint64_t offset = layout.blocks.size() * block_size;
            buffer.resize(static_cast<std::size_t>(layout.size - offset));
            auto read = reader_.read(layout, offset, buffer.size(), buffer.data());
            if (!read || *read != buffer.size())
                return damaged();
            if (auto written = write_at(buffer.data(), buffer.size(), offset); !written)
                return written;
        }
        return {};
    }

    void close_file(OpenFile& file)
    {
        if (file.ok) {
            if (ftruncate(file.fd, static_cast<off_t>(file.layout.size)) != 0) {
                file.ok = false;
                report(fail_errno("cannot write", file.shown).error());
            } else {
                fchmod(file.fd, file.mode);
                set_times(file.fd, file.mtime);
            }
        }
        if (close(file.fd) != 0 && file.ok)
            report(fail_errno("cannot write", file.shown).error());
    }

    void report(const Error& error)
    {
        std::lock_guard lock(mutex_);
        if (error_)
            error_ = std::unexpected(error);
    }

    const DataReader& reader_;
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<Piece> queue_;
    bool closing_ = false;
    Result<> error_;
    std::vector<std::thread> threads_;
};

class Extractor {
public:
    Extractor(sqfs* fs, const ExtractOptions& options)
        : fs_(fs), options_(options), cache_(fragment_cache_bytes), reader_(fs, cache_), writers_(reader_)
    {}

    ~Extractor()
    {
        for (auto& level : levels_)
            if (level.owned && level.fd >= 0)
                close(level.fd);
    }

    Result<> run(int root_fd)
    {
        sqfs_inode root;
        if (sqfs_inode_get(fs_, &root, sqfs_inode_root(fs_)) != SQFS_OK)
            return damaged("the root directory");
        entered_.insert(sqfs_inode_root(fs_));
        levels_.push_back(
            {.name = "", .fd = root_fd, .mode = root.base.mode, .mtime = root.base.mtime, .owned = false});
        fchmod(root_fd, 0700);
        auto walked = walk(root, "");
        // Every file's contents written (or the first failure) before the
        // root gets its final mode.
        auto written = writers_.finish();
        if (!walked)
            return walked;
        if (!written)
            return written;
        fchmod(root_fd, root.base.mode & kept_mode_bits);
        set_times(root_fd, root.base.mtime);
        return {};
    }

private:
    std::unexpected<Error> damaged(std::string_view what)
    {
        return fail("the AppImage is damaged: " + std::string(what) + " cannot be read");
    }

    // Our own walk rather than the library's traversal, whose clean-up after a
    // damaged directory crashes.
    Result<> walk(sqfs_inode& directory, const std::string& prefix)
    {
        const std::string shown = prefix.empty() ? "the root directory" : "\"" + prefix + "\"";
        sqfs_dir dir;
        if (sqfs_dir_open(fs_, &directory, &dir, 0) != SQFS_OK)
            return damaged(shown);
        sqfs_dir_entry dentry;
        sqfs_dentry_init(&dentry, name_buffer_.data());
        sqfs_err err = SQFS_OK;
        while (sqfs_dir_next(fs_, &dir, &dentry, &err)) {
            if (++entries_ > max_entries)
                return fail("the AppImage is damaged: it names more than " + std::to_string(max_entries) + " entries");
            const std::string name(sqfs_dentry_name(&dentry), sqfs_dentry_name_size(&dentry));
            const std::string path = prefix.empty() ? name : prefix + "/" + name;
            if (name.size() > SQUASHFS_NAME_LEN)
                return damaged("a name in " + shown);
            if (!is_safe_name(name))
                return fail("refusing to extract \"" + path + "\": the entry name would leave the destination");
            if (prefix.empty() && options_.reserved_root_name == name)
                return fail("refusing to extract \"" + path + "\": the name is kept for the cache's own use");
            sqfs_inode inode;
            if (sqfs_inode_get(fs_, &inode, sqfs_dentry_inode(&dentry)) != SQFS_OK)
                return damaged("\"" + path + "\"");
            if (auto done = entry(name, path, inode, sqfs_dentry_inode(&dentry)); !done)
                return done;
        }
        if (err != SQFS_OK)
            return damaged(shown);
        return {};
    }

    Result<> entry(const std::string& name, const std::string& path, sqfs_inode& inode, sqfs_inode_id id)
    {
        const bool wanted = !options_.pattern || fnmatch(options_.pattern->c_str(), path.c_str(), 0) == 0;
        const mode_t type = sqfs_mode(inode.base.inode_type) & S_IFMT;

        if (type == S_IFDIR) {
            // A directory is never linked twice in a sound image; one that is
            // would repeat its whole subtree at every mention.
            if (!entered_.insert(id).second)
                return fail("the AppImage is damaged: the directory \"" + path + "\" appears more than once");
            if (levels_.size() >= max_depth)
                return fail("the AppImage is damaged: directories nest too deep at \"" + path + "\"");
            levels_.push_back({.name = name, .mode = inode.base.mode, .mtime = inode.base.mtime});
            Result<> result;
            if (wanted) {
                result = make_levels(path);
                if (result)
                    show(path);
            }
            if (result)
                result = walk(inode, path);
            finish_directory();
            return result;
        }
        if (!wanted || (type != S_IFREG && type != S_IFLNK))
            return {};  // devices, pipes and sockets have no place in an AppDir
        if (auto made = make_levels(path); !made)
            return made;
        const int dir = levels_.back().fd;
        if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT)
            return fail_errno("cannot replace", options_.shown_root + "/" + path);
        auto written = type == S_IFREG ? write_file(dir, name, path, inode) : write_link(dir, name, path, inode);
        if (written)
            show(path);
        return written;
    }

    // Creates (or opens) every directory of the current path that is not open yet.
    Result<> make_levels(const std::string& path)
    {
        for (std::size_t i = 1; i < levels_.size(); ++i) {
            auto& level = levels_[i];
            if (level.fd >= 0)
                continue;
            const int parent = levels_[i - 1].fd;
            if (mkdirat(parent, level.name.c_str(), 0700) != 0 && errno != EEXIST)
                return fail_errno("cannot create a directory for", options_.shown_root + "/" + path);
            level.fd = openat(parent, level.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (level.fd < 0) {
                if (errno == ELOOP || errno == ENOTDIR)
                    return fail(
                        "refusing to extract \"" + path +
                        "\": a symbolic link or file in the destination is in the way, writing through it could leave the destination");
                return fail_errno("cannot open a directory for", options_.shown_root + "/" + path);
            }
            // A read-only directory left by an earlier extraction must take new
            // entries too; its final mode comes once it is complete.
            fchmod(level.fd, 0700);
        }
        return {};
    }

    // The file is made here, in the walk, so that its directory can be closed
    // (and made read-only) in order; its contents are written by the pool.
    Result<> write_file(int dir, const std::string& name, const std::string& path, sqfs_inode& inode)
    {
        if (auto failed = writers_.error(); !failed)
            return failed;
        const std::string shown = options_.shown_root + "/" + path;
        auto layout = file_layout(fs_, inode);
        if (!layout)
            return damaged("\"" + path + "\"");
        const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return fail_errno("cannot create", shown);
        writers_.add(std::make_shared<OpenFile>(fd, std::move(*layout), inode.base.mode & kept_mode_bits,
                                                inode.base.mtime, path, shown));
        return {};
    }

    Result<> write_link(int dir, const std::string& name, const std::string& path, sqfs_inode& inode)
    {
        std::size_t size = 0;
        if (sqfs_readlink(fs_, &inode, nullptr, &size) != SQFS_OK)
            return damaged("\"" + path + "\"");
        std::string target(size + 1, '\0');
        if (sqfs_readlink(fs_, &inode, target.data(), &size) != SQFS_OK)
            return damaged("\"" + path + "\"");
        target.resize(std::strlen(target.c_str()));
        if (symlinkat(target.c_str(), dir, name.c_str()) != 0)
            return fail_errno("cannot create", options_.shown_root + "/" + path);
        const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = inode.base.mtime, .tv_nsec = 0}};
        utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return {};
    }

    // A directory's own mode and time are set once its entries are written, so
    // that a read-only directory can still be filled.
    void finish_directory()
    {
        auto& level = levels_.back();
        if (level.fd >= 0) {
            fchmod(level.fd, level.mode & kept_mode_bits);
            set_times(level.fd, level.mtime);
            close(level.fd);
        }
        levels_.pop_back();
    }

    void show(const std::string& path)
    {
        if (options_.listing == Listing::PrintNames)
            std::printf("%s/%s\n", printable(options_.shown_root).c_str(), printable(path).c_str());
    }

    sqfs* fs_;
    const ExtractOptions& options_;
    BlockCache cache_;
    DataReader reader_;
    Writers writers_;
    std::vector<Level> levels_;
    std::unordered_set<sqfs_inode_id> entered_;
    std::size_t entries_ = 0;
    // The library copies a name of the length the entry claims, which a damaged
    // entry can put at up to 64 KiB, far past its own name buffer type. The
    // name is copied out before the walk goes deeper, so one buffer serves all.
    std::vector<char> name_buffer_ = std::vector<char>(max_entry_name + 2);
};

Result<> remove_entries(int dir_fd, const std::string& shown)
{
    DIR* dir = fdopendir(dir_fd);
    if (!dir) {
        close(dir_fd);
        return fail_errno("cannot read", shown);
    }
    Result<> result;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT)
            continue;
        if (errno != EISDIR && errno != EPERM) {
            result = fail_errno("cannot remove", shown + "/" + name);
            continue;
        }
        if (auto removed = remove_tree(dir_fd, name); !removed)
            result = removed;
    }
    closedir(dir);
    return result;
}

}  // namespace

// The SquashFS library trusts more of a damaged image than it should (table
// indexes, fragment offsets), and a crash would be no message at all. The walk
// runs in a child, so that even one that crashes ends in a one-line error.
Result<> extract_tree(sqfs* fs, int root_fd, const ExtractOptions& options)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return fail_errno("cannot create a pipe", "");
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        return fail_errno("cannot fork", "");
    }
    if (child == 0) {
        close(report[0]);
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        auto done = Extractor(fs, options).run(root_fd);
        std::fflush(stdout);
        if (done)
            _exit(0);
        const std::string& text = done.error().text;
        [[maybe_unused]] auto written = write(report[1], text.data(), text.size());
        _exit(1);
    }
    close(report[1]);
    std::string text;
    char chunk[512];
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    if (!text.empty())
        return fail(std::move(text));
    return fail("the AppImage is damaged: its SquashFS image could not be read");
}

namespace {

// Flushes what `dir_fd` holds, then the directory itself: its names are on
// disk only once they name something that is. Closes `dir_fd`.
Result<> sync_directory(int dir_fd, const std::string& shown, std::size_t depth)
{
    Result<> result;
    const auto note = [&](Result<> step) {
        if (result && !step)
            result = std::move(step);
    };
    const int listing_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listing_fd >= 0 ? fdopendir(listing_fd) : nullptr;
    if (!listing) {
        if (listing_fd >= 0)
            close(listing_fd);
        close(dir_fd);
        return fail_errno("cannot read", shown);
    }
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = shown + "/" + name;
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            note(fail_errno("cannot read", path));
            continue;
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            continue;  // a link is a name in this directory, flushed with it
        const int fd =
            openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
        if (fd < 0) {
            note(fail_errno("cannot open", path));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (depth + 1 >= max_depth) {
                close(fd);
                note(fail("directories nest too deep at " + path));
                continue;
            }
            note(sync_directory(fd, path, depth + 1));
        } else {
            if (fdatasync(fd) != 0)
                note(fail_errno("cannot write", path));
            close(fd);
        }
    }
    closedir(listing);
    if (fsync(dir_fd) != 0)
        note(fail_errno("cannot write", shown));
    close(dir_fd);
    return result;
}

}  // namespace

Result<> sync_tree(int root_fd, const std::string& shown_root)
{
    const int fd = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return fail_errno("cannot open", shown_root);
    return sync_directory(fd, shown_root, 0);
}

Result<> remove_tree(int parent_fd, const std::string& name)
{
    const int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return {};
        if (errno == ENOTDIR || errno == ELOOP) {
            if (unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT)
                return {};
        }
        return fail_errno("cannot remove", name);
    }
    fchmod(fd, 0700);
    auto removed = remove_entries(fd, name);
    if (!removed)
        return removed;
    if (unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return fail_errno("cannot remove", name);
    return {};
}

}  // namespace appimage
