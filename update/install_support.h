// File plumbing shared by the installation paths: complete writes, exclusive
// creation, paths in error texts. Owned descriptors and the temporary directory
// that removes itself are base/'s.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace update::install_support {

// Writes all of `bytes`, retrying short writes; 0 or an errno value.
int write_all(int fd, std::span<const std::uint8_t> bytes);

// Creates a new file that must not exist yet and is not a symbolic link.
base::UniqueFd create_exclusive(const std::filesystem::path& path, unsigned mode);

// "`path`", the way paths appear in error texts.
std::string quoted(const std::filesystem::path& path);

}  // namespace update::install_support
