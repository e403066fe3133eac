// The AppImage installer: the installed file replaced in place, so that every
// step leaves the installation path holding the old file or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update/install_support.h"
#include "update/update.h"

namespace update {

// Installs `bytes` (an AppImage, or a gzip tar holding one) over
// `installation_path`, staging it in the first of `locations` that serves.
Result<void> install_appimage(const std::filesystem::path& installation_path, std::span<const std::uint8_t> bytes,
                              const std::vector<std::filesystem::path>& locations, const InstallOptions& options);

// Whether an archive entry's path names an AppImage: its file name has the
// extension "AppImage", exact case.
bool has_appimage_extension(std::string_view entry_path);

}  // namespace update
