/*
 * Gives the installation tests their test data, file access, child processes, environment changes
 * and mounts. Package contents are built in memory from repeatable patterns, packed by
 * make_tar_gz() if needed, and put on disk by write_file(), which makes missing parent
 * directories. The mount functions return an empty string on success and otherwise a message for
 * the test to show. enter_private_mount_namespace() has to succeed before they are used, or the
 * mounts would reach the host.
 */
#include "support.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/appimage_bytes.h"
#include "tests/support/files.h"
#include "tests/support/paths.h"
#include "tests/support/run.h"

namespace install_test {

// The same size and seed give the same bytes, so tests can compare whole files without storing
// them. The state wraps at 32 bits, and each byte is its top 8 bits, which vary better than the
// low ones in such a generator. For seed 0 the state goes from 1 to 1015568748, so the first byte
// is 60.
Bytes pattern_bytes(std::size_t size, std::uint32_t seed)
{
    Bytes bytes(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

Bytes appimage_pattern(std::size_t size, std::uint32_t seed)
{
    // Taken off the requested size, so that `size` counts the whole file. A size no larger than
    // this gives an empty payload and not a wrapped-around length.
    constexpr std::size_t head = test_support::appimage_elf_header_size + test_support::appimage_superblock_size;
    return test_support::appimage_bytes(pattern_bytes(size > head ? size - head : 0, seed));
}

Bytes read_file(const fs::path& path)
{
    const std::string text = test_support::read_existing_file(path);
    return Bytes(text.begin(), text.end());
}

// The inner block closes the stream, and so writes out its buffer, before the mode is set. The
// explicit chmod is needed because the umask limits the mode of a new file and an existing one
// keeps its old mode.
void write_file(const fs::path& path, const Bytes& bytes, unsigned mode)
{
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path.string());
    }
    ::chmod(path.c_str(), mode);
}

void write_text(const fs::path& path, const std::string& text, unsigned mode)
{
    write_file(path, Bytes(text.begin(), text.end()), mode);
}

std::string read_text(const fs::path& path)
{
    return test_support::read_existing_file(path);
}

// Follows symbolic links. The mask keeps the set-id and sticky bits along with the permissions; 0
// also stands for a path that cannot be examined.
unsigned mode_of(const fs::path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> list_directory(const fs::path& path)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so names are sorted to compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Standard error goes into the same output, so tests can look for messages from either stream.
// `environment` is applied on top of this process's own.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment)
{
    const auto outcome = test_support::run({
        .argv = argv,
        .environment = test_support::Environment::current().apply_or_remove_empty(environment),
        .err = test_support::Stream::with_output(),
    });
    return {.exit_status = outcome.status, .output = outcome.out};
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name))
{
    // Copied into a string, because the pointer from getenv may not outlive the change below. A
    // variable that was unset leaves previous_ empty, and the destructor then unsets it again.
    if (const char* old = std::getenv(name_.c_str()))
        previous_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// A process enters once and stays there, so later calls return at once. Programs it starts share
// the namespace.
std::string enter_private_mount_namespace()
{
    static bool entered = false;
    if (entered)
        return {};
    if (::geteuid() != 0)
        return "mounting tmpfs file systems needs root";
    if (::unshare(CLONE_NEWNS) != 0)
        return "cannot make a private mount namespace: " + std::string(std::strerror(errno));
    // Without this, mounts could still propagate back to the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "cannot make mounts private: " + std::string(std::strerror(errno));
    // Set last, so that a failure in either step is reported again by the next call.
    entered = true;
    return {};
}

std::string mount_tmpfs(const fs::path& where, const std::string& size)
{
    fs::create_directories(where);
    std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return "mount tmpfs on " + where.string() + ": " + std::strerror(errno);
    return {};
}

// `to` must exist already, as a file if `from` is a file and as a directory if it is one.
std::string bind_mount(const fs::path& from, const fs::path& to)
{
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "bind mount " + from.string() + " on " + to.string() + ": " + std::strerror(errno);
    return {};
}

// Detaches even a mount that is still in use. Errors are ignored, as this is cleanup.
void unmount(const fs::path& where)
{
    ::umount2(where.c_str(), MNT_DETACH);
}

Bytes make_tar_gz(const std::vector<ArchiveEntry>& entries)
{
    Bytes out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    // Keeps the last block from being padded to the full block size.
    archive_write_set_bytes_in_last_block(writer, 1);
    // Captures nothing, so it can be passed as a C callback; the output vector comes in as `data`.
    // Returning the full size tells libarchive that everything was taken.
    auto append = [](archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
        auto* bytes = static_cast<Bytes*>(data);
        const auto* begin = static_cast<const std::uint8_t*>(buffer);
        bytes->insert(bytes->end(), begin, begin + size);
        return static_cast<la_ssize_t>(size);
    };
    archive_write_open(writer, &out, nullptr, append, nullptr);
    for (const ArchiveEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, e.mode);
        archive_entry_set_mtime(entry, e.mtime, 0);
        // Has to be set before the header is written, since a tar header states the length of the
        // data after it.
        archive_entry_set_size(entry, e.directory ? 0 : static_cast<la_int64_t>(e.data.size()));
        archive_write_header(writer, entry);
        if (!e.directory)
            archive_write_data(writer, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Writes the end of the archive and of the gzip stream through the callback, so `out` is
    // complete only after this.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

fs::path helper_program()
{
    return test_support::paths::install_helper;
}

fs::path marker_program()
{
    return test_support::paths::marker_tool;
}

}  // namespace install_test
