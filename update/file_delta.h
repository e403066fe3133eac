// File deltas: the optional section of a block map that rebuilds the data
// blocks of files changed since the previous release out of the installed
// AppImage. The chunks of a SquashFS image hold compressed blocks, so a small
// change to a large file makes all of its blocks new; a delta of the file's
// uncompressed content against the same file in the previous image is a small
// fraction of them. The shell decodes the previous file's blocks from its own
// AppImage, applies the patch, compresses each block again as the image's
// builder did and keeps the blocks whose stored bytes come out as the map says;
// the chunks those blocks cover are then not fetched. Nothing here is trusted:
// every chunk so rebuilt is checked against the map's hash, and the whole
// package against its signature.
//
// The section follows the map's chunk-list stream (old shells, which decode
// only that stream, never look at it). Integers little-endian:
//   0   8  magic "TVXFDLT\n"
//   8   4  recipe length R
//   12  R  a Brotli stream that decodes to the recipe
//   12+R   the patches, one after another
// The recipe, each number an unsigned LEB128:
//   compression level, block size, file count F, then F files:
//     reference size, reference hash (32 bytes, BLAKE2b-256 of the content),
//     reference block count, and per block: its position in the installed
//       package less the end of the block before it (the first: less 0), and
//       its size word (stored size, bit 24 set when stored uncompressed; 0 for
//       a block of zeros the image does not store);
//     patch offset (in the patch area) and length, content size,
//     rebuilt block count, and per block: its index in the file, its position
//       in the package less the end of the rebuilt block before it, its size
//       word, and 8 bytes, the leading bytes of the BLAKE2b-256 of its stored
//       bytes.
// A patch is a zstd frame that decodes, with the reference content as its
// prefix, to the file's new content. Block i of the content starts at i times
// the block size and is as long as the block size, or what is left of the
// content for the last.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update/chunking.h"

namespace update {

inline constexpr std::string_view file_delta_magic{"TVXFDLT\n", 8};
inline constexpr std::size_t file_delta_header_size = 12;
inline constexpr std::uint32_t squashfs_uncompressed_bit = 1u << 24;
// How far a file may grow past its reference for each byte of its patch. A
// patch codes what is new at well under this ratio; a recipe claiming more
// would have the shell allocate for content that no patch of that length can
// hold, so such a file is refused.
inline constexpr std::uint64_t max_delta_growth_per_patch_byte = 16;
// The largest data block SquashFS allows.
inline constexpr std::uint32_t max_delta_block_size = 1u << 20;
inline constexpr std::uint32_t min_delta_block_size = 4096;
inline constexpr std::size_t delta_block_hash_length = 8;

struct DeltaReferenceBlock {
    std::uint64_t position = 0;  // in the installed package
    std::uint32_t size_word = 0;
    friend bool operator==(const DeltaReferenceBlock&, const DeltaReferenceBlock&) = default;
};

struct DeltaBlock {
    std::uint64_t index = 0;     // in the file
    std::uint64_t position = 0;  // in the new package
    std::uint32_t size_word = 0;
    std::array<std::uint8_t, delta_block_hash_length> hash{};
    friend bool operator==(const DeltaBlock&, const DeltaBlock&) = default;
};

struct FileDelta {
    std::uint64_t reference_size = 0;
    ChunkHash reference_hash{};
    std::vector<DeltaReferenceBlock> reference;
    std::uint64_t patch_offset = 0;
    std::uint64_t patch_length = 0;
    std::uint64_t content_size = 0;
    std::vector<DeltaBlock> blocks;
    friend bool operator==(const FileDelta&, const FileDelta&) = default;
};

struct DeltaRecipe {
    int level = 0;  // zstd's
    std::uint32_t block_size = 0;
    std::vector<FileDelta> files;
    std::vector<std::uint8_t> patches;
    friend bool operator==(const DeltaRecipe&, const DeltaRecipe&) = default;
};

// The blocks' stored bytes, as they lie in the new package.
struct RebuiltBlock {
    std::uint64_t position = 0;
    std::vector<std::uint8_t> bytes;
};

// What a shell allocates for a file's delta is bounded by these: the
// reference by the installed package's size, the new content by the
// reference's size and the patch's length.
struct DeltaLimits {
    std::uint64_t installed_size = 0;  // the installed package
    std::uint64_t package_length = 0;  // the new one, as the map says
};

// Reads a section; the error names the first field that is wrong. Every
// number is checked against `limits` before anything is sized from it.
std::expected<DeltaRecipe, std::string> decode_file_delta(std::span<const std::uint8_t> section,
                                                          const DeltaLimits& limits);

// The leading bytes of the BLAKE2b-256 of a stored block.
std::array<std::uint8_t, delta_block_hash_length> delta_block_hash(std::span<const std::uint8_t> stored);

// Compresses `content` as the image's builder stores a data block of it: the
// zstd frame at `level` when that is shorter than the block, else the bytes
// themselves with the uncompressed bit. Returns the size word.
std::uint32_t store_block(std::span<const std::uint8_t> content, int level, std::uint32_t block_size,
                          std::vector<std::uint8_t>& out);

// Rebuilds what it can of `recipe`'s blocks from `installed`, in package
// order. A file whose reference the installed package does not hold, or whose
// patch does not apply, is passed over; a block that does not come out as
// recorded is left out. What is kept stays within the installed package's
// size.
std::vector<RebuiltBlock> rebuild_blocks(const DeltaRecipe& recipe, std::span<const std::uint8_t> installed);

}  // namespace update
