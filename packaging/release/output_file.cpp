#include "packaging/release/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/errno_text.h"

namespace release {
namespace {

// The first name tried is the one scripts around the tool have always seen;
// when anything is there (left from a crash, or planted), random ones follow.
constexpr int temporary_name_attempts = 16;

std::string_view kind_of(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// Nothing for a regular file or none at all; else why the target is refused.
std::expected<void, std::string> check_entry(int directory_fd, std::string_view name, std::string_view shown)
{
    struct stat st {};
    if (::fstatat(directory_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        return std::unexpected(base::errno_text("cannot look at " + std::string(shown), errno));
    }
    if (S_ISREG(st.st_mode))
        return {};
    return std::unexpected(std::string(shown) + " is " + std::string(kind_of(st.st_mode)) +
                           ": the release tool writes only regular files");
}

std::string random_suffix()
{
    static std::random_device device;
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(".");
    for (int i = 0; i < 8; ++i)
        text += digits[device() % 16];
    return text;
}

struct Temporary {
    base::UniqueFd fd;
    std::string name;
};

std::expected<Temporary, std::string> create_temporary(int directory_fd, std::string_view name, std::string_view shown,
                                                       mode_t mode)
{
    const std::string first = std::string(name) + ".partial";
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        std::string candidate = attempt == 0 ? first : first + random_suffix();
        // O_EXCL with O_CREAT never opens what is there, links included; and
        // O_NOFOLLOW says so once more for the reader of this line.
        base::UniqueFd fd(
            ::openat(directory_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd)
            return Temporary{std::move(fd), std::move(candidate)};
        if (errno != EEXIST)
            return std::unexpected(
                base::errno_text("cannot create a temporary file beside " + std::string(shown), errno));
    }
    return std::unexpected("cannot create a temporary file beside " + std::string(shown) +
                           ": every name tried is taken");
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::pair<std::filesystem::path, std::string> split(const std::filesystem::path& target)
{
    std::filesystem::path directory = target.parent_path();
    if (directory.empty())
        directory = ".";
    return {directory, target.filename().string()};
}

// Gives the new file the kept mode and, unless this user may not, owner.
int keep_attributes(int fd, const KeptAttributes& kept)
{
    if (::fchmod(fd, kept.mode & 07777) != 0)
        return errno;
    if (::fchown(fd, kept.owner, kept.group) != 0 && errno != EPERM)
        return errno;
    return 0;
}

}  // namespace

std::expected<void, std::string> write_replacing_at(int directory_fd, std::string_view name, std::string_view shown,
                                                    std::string_view bytes, std::string_view what,
                                                    const WriteOptions& options)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return std::unexpected(std::string(shown) + " is a directory: the release tool writes only regular files");
    if (auto checked = check_entry(directory_fd, name, shown); !checked)
        return checked;
    // A file that is to keep another mode is no one else's to read until it has it.
    auto temporary = create_temporary(directory_fd, name, shown, options.keep ? 0600 : 0644);
    if (!temporary)
        return std::unexpected(temporary.error());
    const auto discard = [&] { ::unlinkat(directory_fd, temporary->name.c_str(), 0); };
    if (options.keep) {
        if (int error = keep_attributes(temporary->fd.get(), *options.keep); error != 0) {
            discard();
            return std::unexpected(base::errno_text(
                "cannot give the " + std::string(what) + " " + std::string(shown) + " its mode and owner", error));
        }
    }
    // Durable before it is renamed, so that a crash leaves the old file or
    // the whole new one, never an empty file under the target's name; with
    // its kept mode and owner too, when it has them.
    const auto sync = options.keep ? ::fsync : ::fdatasync;
    if (!write_all(temporary->fd.get(), bytes) || sync(temporary->fd.get()) != 0) {
        const int error = errno;
        discard();
        return std::unexpected(
            base::errno_text("cannot write the " + std::string(what) + " " + std::string(shown), error));
    }
    if (int error = temporary->fd.close(); error != 0) {
        discard();
        return std::unexpected(
            base::errno_text("cannot write the " + std::string(what) + " " + std::string(shown), error));
    }
    // Looked at once more just before the rename, which replaces whatever is
    // at the name and follows nothing.
    if (auto checked = check_entry(directory_fd, name, shown); !checked) {
        discard();
        return checked;
    }
    if (::renameat(directory_fd, temporary->name.c_str(), directory_fd, std::string(name).c_str()) != 0) {
        const int error = errno;
        discard();
        return std::unexpected(
            base::errno_text("cannot move the " + std::string(what) + " to " + std::string(shown), error));
    }
    ::fsync(directory_fd);
    return {};
}

std::expected<void, std::string> check_output_target(const std::filesystem::path& target)
{
    const auto [directory, name] = split(target);
    base::UniqueFd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory_fd)
        return std::unexpected(base::errno_text("cannot open the directory of " + target.string(), errno));
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(target.string() + " is a directory: the release tool writes only regular files");
    return check_entry(directory_fd.get(), name, target.string());
}

std::expected<void, std::string> write_replacing(const std::filesystem::path& target, std::string_view bytes,
                                                 std::string_view what, const WriteOptions& options)
{
    const auto [directory, name] = split(target);
    base::UniqueFd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory_fd)
        return std::unexpected(base::errno_text("cannot open the directory of " + target.string(), errno));
    return write_replacing_at(directory_fd.get(), name, target.string(), bytes, what, options);
}

std::expected<base::UniqueFd, std::string> open_output_directory(const std::filesystem::path& directory)
{
    std::error_code made;
    std::filesystem::create_directories(directory, made);
    if (made)
        return std::unexpected("cannot make the directory " + directory.string() + ": " + made.message());
    base::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd)
        return fd;
    const int error = errno;
    struct stat st {};
    if (::lstat(directory.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return std::unexpected(directory.string() + " is " + std::string(kind_of(st.st_mode)) +
                               ", not a directory to write the release into");
    return std::unexpected(base::errno_text("cannot open the directory " + directory.string(), error));
}

}  // namespace release
