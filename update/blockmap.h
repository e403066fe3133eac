// The block map of a package: its length and its content-defined chunks, each
// with offset, length and a hash. Published beside an AppImage, it lets an
// installed AppImage fetch only the chunks it does not hold. The map is never
// trusted: every chunk fetched is checked against it and the whole assembled
// package against the release signature.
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
// Nothing follows the last entry. Only the chunking parameters of the first
// release tool (chunking_parameters_v1) are accepted.
//
// Format, version 2: the same first 36 bytes with format version 2, then
//   36  1  hash length H, 4 to 32: the first H bytes of each BLAKE2b-256
//   37     a Brotli stream that decodes to exactly N chunk lengths, each an
//          unsigned LEB128 number, followed by N hashes of H bytes.
// Offsets follow from the lengths. The hashes may be short because they only
// find chunks and catch a damaged one early: the assembled package is checked
// by its signature whatever they say. The chunking parameters are the map's
// own, within bounds, so that a later release tool may cut differently.
//
// A version 2 map may go on after the Brotli stream with a file-delta section
// (update/file_delta.h); readers of the chunk list alone pass over it.
//
// In both, the chunks cover the package in order, without gap or overlap;
// each is at least the minimum long (the last one may be shorter) and at most
// the maximum.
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
inline constexpr std::uint16_t blockmap_version_1 = 1;
inline constexpr std::uint16_t blockmap_version_2 = 2;
inline constexpr std::uint16_t blockmap_hash_blake2b_256 = 1;
inline constexpr std::size_t blockmap_header_size = 36;
inline constexpr std::size_t blockmap_entry_size = 44;      // version 1
inline constexpr std::size_t blockmap_v2_header_size = 37;  // version 2, before the Brotli stream
inline constexpr std::size_t blockmap_hash_length = 6;      // what this build's release tool keeps
inline constexpr std::size_t min_blockmap_hash_length = 4;
// Far above the map of any package the shell could hold in memory (a 1 GiB
// package cut into version 1's minimum-size chunks needs under 3 MiB); a
// longer answer is not read.
inline constexpr std::size_t max_blockmap_size = 4 * 1024 * 1024;
// The largest package the download takes.
inline constexpr std::uint64_t max_blockmap_package_length = std::uint64_t{1} << 30;
// The most chunks a map may list: a 1 GiB package at a 4 KiB average. It
// bounds what a small, highly compressed version 2 map can make the shell
// allocate (about 14 MiB for the chunk list).
inline constexpr std::uint64_t max_blockmap_chunks = std::uint64_t{1} << 18;
// The chunking parameters a version 2 map may name.
inline constexpr std::uint32_t min_blockmap_min_chunk = 512;
inline constexpr std::uint32_t max_blockmap_max_chunk = 4 * 1024 * 1024;

struct BlockMap {
    std::uint64_t package_length = 0;
    std::vector<Chunk> chunks;
    // What the package was cut with; the installed file is cut the same way.
    ChunkingParameters parameters = chunking_parameters;
    // How many leading bytes of each chunk's hash the map holds (the rest are
    // zero); installed chunks are compared on as many.
    std::size_t hash_length = sizeof(ChunkHash);
    // The file-delta section as it follows the chunk list, read only by the
    // download that can use it; empty when the map has none.
    std::vector<std::uint8_t> file_delta;
};

// `hash` with all but its first `length` bytes zeroed.
ChunkHash truncated_hash(const ChunkHash& hash, std::size_t length);

// The map of `package`, cut with `parameters`, its hashes whole.
BlockMap make_blockmap(std::span<const std::uint8_t> package,
                       const ChunkingParameters& parameters = chunking_parameters);

// Reads a map of either version; the error names the first field that is wrong.
std::expected<BlockMap, std::string> decode_blockmap(std::span<const std::uint8_t> bytes);

}  // namespace update
