// The block map of a package: its length and its content-defined chunks, each
// with offset, length and BLAKE2b-256 hash. Published beside an AppImage, it
// lets an installed AppImage fetch only the chunks it does not hold. The map
// is never trusted: every chunk fetched is checked against it and the whole
// assembled package against the release signature.
//
// Format, version 1 (integers little-endian):
//   0   8  magic "TVXBMAP\n"
//   8   2  format version, 1
//   10  2  hash algorithm, 1 = BLAKE2b-256
//   12  4  minimum chunk length
//   16  4  average chunk length
//   20  4  maximum chunk length
//   24  8  package length
//   32  4  chunk count N
//   36  N entries of 44 bytes: offset (8), length (4), hash (32)
// Nothing follows the last entry. The chunks cover the package in order,
// without gap or overlap; each is at least the minimum long (the last one may
// be shorter) and at most the maximum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update/chunking.h"

namespace update {

inline constexpr std::string_view blockmap_magic{"TVXBMAP\n", 8};
inline constexpr std::uint16_t blockmap_version = 1;
inline constexpr std::uint16_t blockmap_hash_blake2b_256 = 1;
inline constexpr std::size_t blockmap_header_size = 36;
inline constexpr std::size_t blockmap_entry_size = 44;
// Far above the map of any package the shell could hold in memory (a 1 GiB
// package cut into minimum-size chunks needs under 3 MiB); a longer answer is
// not read.
inline constexpr std::size_t max_blockmap_size = 4 * 1024 * 1024;
// The largest package the download takes.
inline constexpr std::uint64_t max_blockmap_package_length = std::uint64_t{1} << 30;

struct BlockMap {
    std::uint64_t package_length = 0;
    std::vector<Chunk> chunks;
};

// The map of `package`, cut with this build's chunking parameters.
BlockMap make_blockmap(std::span<const std::uint8_t> package);

std::vector<std::uint8_t> encode_blockmap(const BlockMap& map);

// Reads a map written by encode_blockmap with this build's chunking
// parameters; the error names the first field that is wrong.
std::expected<BlockMap, std::string> decode_blockmap(std::span<const std::uint8_t> bytes);

}  // namespace update
