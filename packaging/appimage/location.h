// Directories that the runtime writes into (the extract-and-run cache, the
// mount point's parent) are taken from the environment, which another user may
// have had a hand in. One is used only if nobody but this user and root can
// change it or anything above it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "packaging/appimage/error.h"

namespace appimage {

enum class Missing { Fail, Create };

// Whether a directory with this status can be changed only by `uid` and root:
// owned by either, and writable by nobody else, unless it is root's and sticky
// (like /tmp), where others may add entries but not touch ours.
bool is_trusted_directory(const struct stat& st, uid_t uid);

// Walks the absolute `path` from "/", following symbolic links only where they
// lie in a trusted directory, and returns its resolved form if every directory
// on the way is trusted. With Missing::Create, absent components are made (mode
// 0700) inside the trusted part only.
Result<std::string> trusted_directory(const std::string& path, Missing missing);

}  // namespace appimage
