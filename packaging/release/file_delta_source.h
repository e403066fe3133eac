// The changed files of an AppImage against the previous release's, read out of
// both SquashFS images with the runtime's own reader, and their file-delta
// section (update/file_delta.h) for the new package's block map.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "update/file_delta_writer.h"

namespace release {

// The compression level packaging/appimage/make-appimage.sh gives mksquashfs
// for zstd, which the shell recompresses rebuilt blocks with. Blocks stored at
// another level do not reproduce and are simply left out of the section.
inline constexpr int appimage_zstd_level = 15;

// Empty when the images share no changed file worth a patch, or when they are
// not both zstd images of the same block size.
std::expected<std::vector<std::uint8_t>, std::string> file_delta_section(std::span<const std::uint8_t> package,
                                                                         std::span<const std::uint8_t> previous,
                                                                         update::FileDeltaReport* report = nullptr);

}  // namespace release
