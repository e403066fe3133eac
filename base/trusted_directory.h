// Whether a directory may hold files that someone else (root's package manager,
// the AppImage's own rename) acts on later: nobody but the user and root may be
// able to change what its path leads to. The rule is kept in one place so that
// every component that makes temporary or cache files applies the same one.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace base {

// The rule for one directory on the path: owned by `user` or by root, and
// writable by neither group nor others, unless it is root's and sticky (like
// /tmp), where nobody can rename or remove what another user made in it.
bool is_trusted_directory_entry(uid_t owner, mode_t mode, uid_t user);

struct DirectoryRefusal {
    enum class Reason {
        Unresolvable,  // missing, or a component cannot be read
        NotADirectory,
        OtherOwner,        // owned by neither the user nor root
        WritableByOthers,  // group- or world-writable and not root's sticky kind
    };
    Reason reason;
    std::string text;  // names the path that failed
};

// The canonical form of `directory` when it and every directory above it pass
// the rule for `user`; otherwise why not, naming the first one that fails. Symbolic links are resolved first, so
// the directories checked are the ones the path really leads through, and
// because none of them can be changed by anybody else, the canonical path
// keeps leading to the same directory afterwards.
std::expected<std::filesystem::path, DirectoryRefusal> trusted_directory(const std::filesystem::path& directory,
                                                                         uid_t user);

}  // namespace base
