// Finding a program on PATH as posix_spawnp (and so base::Child with
// ProgramLookup::Path) would, so that a caller can tell beforehand whether a
// program it means to start is there at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The executable regular file that a start of `name` would run, searching
// `path_variable` (a PATH value) like glibc's posix_spawnp: unset means
// "/bin:/usr/bin", an empty entry the working directory, and a name with a
// '/' is taken as it is.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::optional<std::string>& path_variable);

// The same with this process's PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace base
