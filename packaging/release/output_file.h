// Writing the tool's outputs (manifest, signatures, block maps, copies of the
// packages) so that a reader such as an upload script never finds half of
// one, and so that nothing already at a path, or planted beside it, can make
// a write land anywhere but in a new regular file: each output is written to
// a temporary file created exclusively without following links in the
// target's own directory, and renamed over the target once it is complete.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace release {

// Refused with one line: a target that is a symbolic link, a directory, a
// device, a FIFO or a socket. A regular file is replaced; a missing one made.
std::expected<void, std::string> check_output_target(const std::filesystem::path& target);

// The mode and owner a new file is to keep from the file it replaces.
struct KeptAttributes {
    mode_t mode;  // the permission bits
    uid_t owner;
    gid_t group;
};

// A new output is this user's, mode 0644 under the umask. A file the tool
// changes in place (a published manifest) keeps the mode of the one it
// replaces, and its owner where this user may give it.
struct WriteOptions {
    std::optional<KeptAttributes> keep;
};

// Writes `bytes` to `target` as described above; on failure nothing is left
// behind and the error names `what` ("manifest", "signature", "block map").
std::expected<void, std::string> write_replacing(const std::filesystem::path& target, std::string_view bytes,
                                                 std::string_view what, const WriteOptions& options = {});

// The same inside an open directory: `name` is a plain file name there, and
// `shown` the path that messages give for it.
std::expected<void, std::string> write_replacing_at(int directory_fd, std::string_view name, std::string_view shown,
                                                    std::string_view bytes, std::string_view what,
                                                    const WriteOptions& options = {});

// Opens `directory` for writing into, making it and any missing parent (as
// mkdir -p does, under the umask) when it is missing. Refused: a path that is a link or anything but a
// directory.
std::expected<base::UniqueFd, std::string> open_output_directory(const std::filesystem::path& directory);

}  // namespace release
