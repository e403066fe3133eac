// The release version as the executable itself carries it, where a tool can
// find it without running the executable: the prefix below followed by the
// version text and a NUL byte, once in the read-only data. The release tool
// reads it out of an AppImage to make sure that a package is published as the
// version it is.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace config {

inline constexpr std::string_view version_stamp_prefix = "TALLYVOX_RELEASE_VERSION=";

template <std::size_t N>
constexpr std::array<char, N> make_version_stamp(std::string_view version)
{
    std::array<char, N> bytes{};
    std::size_t at = 0;
    for (char c : version_stamp_prefix)
        bytes[at++] = c;
    for (char c : version)
        bytes[at++] = c;
    return bytes;  // the rest, at least one byte, stays NUL
}

}  // namespace config
