#include "base/trusted_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "base/errno_text.h"

namespace base {

bool is_trusted_directory_entry(uid_t owner, mode_t mode, uid_t user)
{
    if (owner != user && owner != 0)
        return false;
    if ((mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    // A sticky directory owned by `user` is still refused when group or others can write to it.
    return owner == 0 && (mode & S_ISVTX) != 0;
}

std::expected<std::filesystem::path, DirectoryRefusal> trusted_directory(const std::filesystem::path& directory,
                                                                         uid_t user)
{
    using Reason = DirectoryRefusal::Reason;
    auto refuse = [](Reason reason, const std::filesystem::path& path, std::string_view why) {
        return std::unexpected(DirectoryRefusal{reason, "`" + path.string() + "`" + std::string(why)});
    };
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::canonical(directory, error);
    if (error)
        return refuse(Reason::Unresolvable, directory, ": " + error.message());

    std::filesystem::path walked;
    for (const std::filesystem::path& part : canonical) {
        walked /= part;
        struct stat status {};
        // lstat: a link put in place since canonical() ran is refused, not followed.
        if (::lstat(walked.c_str(), &status) != 0)
            return refuse(Reason::Unresolvable, walked, ": " + errno_text(errno));
        if (!S_ISDIR(status.st_mode))
            return refuse(Reason::NotADirectory, walked, " is not a directory");
        if (status.st_uid != user && status.st_uid != 0)
            return refuse(Reason::OtherOwner, walked, " belongs to another user");
        if (!is_trusted_directory_entry(status.st_uid, status.st_mode, user))
            return refuse(Reason::WritableByOthers, walked, " is writable by others");
    }
    return canonical;
}

}  // namespace base
