// The start profile: which bytes of the image's files a start reads. It is
// recorded at build time from the freshly packed image and packed into the
// final one as a small text file at its root (start_profile_name), whose
// lines read
//
//   tallyvox-start-profile 1
//   <offset> <length> <path below the image's root>
//
// the ranges in the order they are to be read ahead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/appimage/image.h"

namespace appimage {

struct ProfileRange {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The ranges, or nothing when the text is not a whole, sound profile (a
// damaged one is ignored as a whole: half a profile would read ahead half of
// what it should and nothing else).
std::optional<std::vector<ProfileRange>> parse_start_profile(std::string_view text);

std::string format_start_profile(const std::vector<ProfileRange>& ranges);

// Mounts the image without any read-ahead, runs `command` (APPDIR set to the
// mount) to its end, then writes to `output` the pages of the image's files
// that the page cache holds, in the image's blocks: those are what the
// command read. The exit status, with a message on standard error when the
// profile could not be made.
int record_start_profile(const Image& image, const char* output, char** command);

}  // namespace appimage
