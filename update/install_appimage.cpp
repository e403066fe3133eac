// The AppImage path. The new file is completed inside a temporary directory on
// the installation path's file system and then renamed over the old one, so the
// installation path holds the whole old AppImage or the whole new one at every
// instant, even if the process is killed or the machine loses power midway.
#include "update/install_appimage.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/appimage_form.h"
#include "base/errno_text.h"
#include "base/temp_directory.h"
#include "base/trusted_directory.h"
#include "base/unique_fd.h"
#include "update/appimage_archive.h"
#include "update/install_support.h"

namespace update {
namespace {

using base::TempDirectory;
using base::UniqueFd;
using install_support::quoted;
namespace fs = std::filesystem;

constexpr std::string_view temp_prefix = "tallyvox-current_app-";
// The old AppImage, kept until the new one is in place.
constexpr std::string_view backup_name = "current_app.AppImage";
// The new AppImage while it is being written.
constexpr std::string_view staged_name = "next_app.AppImage";
constexpr mode_t staged_mode = 0600;

void log(const InstallOptions& options, InstallLogLevel level, std::string_view text)
{
    if (options.log)
        options.log(level, text);
}

// The error keeps its one fixed text; why the file is no AppImage (in the
// runtime's own words) goes to the diagnostic records.
std::unexpected<UpdateError> not_an_appimage(const InstallOptions& options, std::string_view reason)
{
    log(options, InstallLogLevel::Warning, "update is not a valid AppImage: " + std::string(reason));
    return std::unexpected(UpdateError{UpdateErrorKind::InvalidPackageFormat, "invalid updater binary format"});
}

// The unpacked entry, read back from the file it was written to.
std::expected<void, std::string> staged_appimage_form(const fs::path& staged)
{
    UniqueFd fd(::open(staged.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return std::unexpected(base::errno_text(errno));
    return base::appimage_form_of_file(fd.get());
}

std::unexpected<UpdateError> io_error(std::string_view what, const fs::path& path, int errno_value)
{
    std::string text(what);
    text += ' ';
    text += quoted(path);
    return std::unexpected(UpdateError::io(text, errno_value));
}

// A second name for the old file inside the temporary directory. A hard link
// costs nothing; where the file system or fs.protected_hardlinks refuses one,
// a copy does the same job.
int keep_backup(const fs::path& installation_path, const fs::path& backup)
{
    if (::link(installation_path.c_str(), backup.c_str()) == 0)
        return 0;
    int link_error = errno;
    if (link_error != EPERM && link_error != EOPNOTSUPP && link_error != EMLINK)
        return link_error;
    std::error_code copy_error;
    fs::copy_file(installation_path, backup, copy_error);
    return copy_error ? copy_error.value() : 0;
}

// Makes the rename durable. File systems that cannot sync a directory say so
// with EINVAL; that is not a failure of the installation.
int sync_directory(const fs::path& directory)
{
    UniqueFd fd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return 0;
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS)
        return errno;
    return 0;
}

Result<void> write_plain(const fs::path& staged, std::span<const std::uint8_t> bytes, mode_t permissions)
{
    UniqueFd fd = install_support::create_exclusive(staged, staged_mode);
    if (!fd)
        return io_error("failed to create", staged, errno);
    if (int error = install_support::write_all(fd.get(), bytes))
        return io_error("failed to write", staged, error);
    if (::fchmod(fd.get(), permissions) != 0)
        return io_error("failed to set the permissions of", staged, errno);
    if (::fsync(fd.get()) != 0)
        return io_error("failed to flush", staged, errno);
    if (int error = fd.close())
        return io_error("failed to close", staged, error);
    return {};
}

// The entry's data, mode and times into `staged`. Errors are returned as bare
// causes; the caller says which entry and where.
std::expected<void, std::string> unpack_entry(archive* reader, archive_entry* entry, const fs::path& staged,
                                              mode_t permissions)
{
    UniqueFd fd = install_support::create_exclusive(staged, staged_mode);
    if (!fd)
        return std::unexpected(base::errno_text(errno));

    la_int64_t end = 0;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK) {
            const char* cause = archive_error_string(reader);
            return std::unexpected(cause != nullptr ? cause : "unreadable archive data");
        }
        // Sparse entries arrive as blocks at offsets, with holes between them.
        auto data = std::span(static_cast<const std::uint8_t*>(block), size);
        while (!data.empty()) {
            ssize_t written = ::pwrite(fd.get(), data.data(), data.size(), offset);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(base::errno_text(errno));
            }
            data = data.subspan(static_cast<std::size_t>(written));
            offset += written;
        }
        end = std::max(end, offset);
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end &&
        ::ftruncate(fd.get(), archive_entry_size(entry)) != 0)
        return std::unexpected(base::errno_text(errno));

    // The old AppImage's permission bits, as for a plain AppImage: an archive
    // that says 0777 must not make the installation world-writable.
    if (::fchmod(fd.get(), permissions) != 0)
        return std::unexpected(base::errno_text(errno));
    timespec mtime{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
    timespec atime = archive_entry_atime_is_set(entry)
                         ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)}
                         : mtime;
    timespec times[2] = {atime, mtime};
    if (archive_entry_mtime_is_set(entry) && ::futimens(fd.get(), times) != 0)
        return std::unexpected(base::errno_text(errno));
    if (::fsync(fd.get()) != 0)
        return std::unexpected(base::errno_text(errno));
    if (int error = fd.close())
        return std::unexpected(base::errno_text(error));
    return {};
}

// True once the AppImage entry is in `staged`, false when the archive holds
// none (or cannot be read as far as one).
Result<bool> extract_from_archive(std::span<const std::uint8_t> bytes, const fs::path& staged,
                                  const fs::path& installation_path, mode_t permissions)
{
    std::expected<void, std::string> unpacked;
    std::string name;
    ArchiveWalk walk = take_appimage_entry(bytes, [&](archive* reader, archive_entry* entry) {
        name = archive_entry_pathname(entry);
        unpacked = unpack_entry(reader, entry, staged, permissions);
    });
    if (walk == ArchiveWalk::OutOfMemory)
        return std::unexpected(UpdateError::io("failed to start reading the archive", ENOMEM));
    if (walk == ArchiveWalk::NoEntry)
        return false;
    if (!unpacked) {
        std::string text = "failed to unpack `";
        text += name;
        text += "` into ";
        text += quoted(installation_path);
        text += ": ";
        text += unpacked.error();
        return std::unexpected(UpdateError{UpdateErrorKind::IoError, std::move(text)});
    }
    return true;
}

}  // namespace

bool has_appimage_extension(std::string_view entry_path)
{
    while (entry_path.ends_with('/'))
        entry_path.remove_suffix(1);
    std::string_view file_name = entry_path.substr(entry_path.rfind('/') + 1);
    std::size_t dot = file_name.rfind('.');
    // A name that is only a dot and the extension (".AppImage") has no extension.
    return dot != std::string_view::npos && dot > 0 && file_name.substr(dot + 1) == "AppImage";
}

Result<void> install_appimage(const fs::path& installation_path, std::span<const std::uint8_t> bytes,
                              const std::vector<fs::path>& locations, const InstallOptions& options)
{
    struct stat installed {};
    if (::stat(installation_path.c_str(), &installed) != 0)
        return io_error("failed to read the status of", installation_path, errno);
    // A plain package is checked before anything is made; an archive's entry
    // once it is unpacked, before it is moved into place.
    if (!is_gzip(bytes))
        if (auto form = base::appimage_form(bytes); !form)
            return not_an_appimage(options, form.error());

    // Only a directory on the AppImage's own device lets the final rename work.
    // A location that somebody else could change is passed over: the backup
    // and the new AppImage wait in it. One that does not exist is tried, and
    // its failure ends the installation like any other.
    std::optional<TempDirectory> directory;
    bool tried = false;
    for (const fs::path& candidate : locations) {
        auto trusted = base::trusted_directory(candidate, ::geteuid());
        if (!trusted && (trusted.error().reason == base::DirectoryRefusal::Reason::OtherOwner ||
                         trusted.error().reason == base::DirectoryRefusal::Reason::WritableByOthers)) {
            log(options, InstallLogLevel::Debug, "temporary location not used: " + trusted.error().text);
            continue;
        }
        // A location whose check could not even resolve it (it is missing,
        // or something on the way cannot be read) is a location where no
        // directory can be made: the installation ends there. Its raw path,
        // which nothing has checked, is never used.
        if (!trusted)
            return std::unexpected(UpdateError{UpdateErrorKind::IoError,
                                               "failed to create a temporary directory in " + trusted.error().text});
        const fs::path& location = *trusted;
        tried = true;
        auto made = TempDirectory::make(location, temp_prefix);
        if (!made)
            return io_error("failed to create a temporary directory in", location, made.error());
        struct stat made_status {};
        if (::stat(made->path().c_str(), &made_status) != 0)
            return io_error("failed to read the status of", made->path(), errno);
        if (made_status.st_dev == installed.st_dev) {
            directory = std::move(*made);
            break;
        }
    }
    if (!directory && !tried)
        return std::unexpected(
            UpdateError{UpdateErrorKind::NoTemporaryDirectory, "failed to create temporary directory"});
    if (!directory)
        return std::unexpected(UpdateError{UpdateErrorKind::TempDirOnOtherDevice,
                                           "temp directory is not on the same mount point as the AppImage"});
    if (options.on_temp_directory)
        options.on_temp_directory(directory->path());

    if (::chmod(directory->path().c_str(), 0700) != 0)
        return io_error("failed to set the permissions of", directory->path(), errno);
    mode_t permissions = installed.st_mode & 07777;
    fs::path backup = directory->path() / backup_name;
    if (int error = keep_backup(installation_path, backup))
        return io_error("failed to keep a backup of", installation_path, error);

    fs::path staged = directory->path() / staged_name;
    if (is_gzip(bytes)) {
        log(options, InstallLogLevel::Debug, "extracting AppImage");
        auto extracted = extract_from_archive(bytes, staged, installation_path, permissions);
        if (!extracted)
            return std::unexpected(extracted.error());
        if (!*extracted)
            return std::unexpected(UpdateError{UpdateErrorKind::AppImageNotInArchive,
                                               "binary for the current target not found in the archive"});
        if (auto form = staged_appimage_form(staged); !form)
            return not_an_appimage(options, form.error());
    } else {
        log(options, InstallLogLevel::Debug, "rewriting AppImage");
        if (auto written = write_plain(staged, bytes, permissions); !written)
            return written;
    }

    // Up to here the installation path has not been touched.
    if (::rename(staged.c_str(), installation_path.c_str()) != 0)
        return io_error("failed to move the new AppImage to", installation_path, errno);

    if (int error = sync_directory(installation_path.parent_path())) {
        // The new file may not survive a crash; put the old one back rather than
        // report a failure with the new one in place.
        if (::rename(backup.c_str(), installation_path.c_str()) != 0) {
            int restore_error = errno;
            directory->keep();
            return io_error("failed to restore the backup to", installation_path, restore_error);
        }
        return io_error("failed to flush the directory of", installation_path, error);
    }
    return {};
}

}  // namespace update
