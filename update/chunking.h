// Content-defined chunking of packages: the cut points depend on the bytes
// around them, not on their offsets, so an edit disturbs only the chunks near
// it and the chunks after it are found again at their shifted places. Both the
// release tool (which writes a package's block map) and the shell (which cuts
// its installed AppImage the same way to see which chunks it already has) use
// exactly these parameters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace update {

struct ChunkingParameters {
    std::uint32_t min_size;
    std::uint32_t average_size;
    std::uint32_t max_size;
    friend bool operator==(const ChunkingParameters&, const ChunkingParameters&) = default;
};

// The parameters that this build's release tool cuts packages with. Small
// chunks keep what an edit costs close to the bytes it really changed; the
// minimum keeps the map short and the cutting fast, and the maximum bounds
// what one changed byte can cost.
inline constexpr ChunkingParameters chunking_parameters{
    .min_size = 2 * 1024,
    .average_size = 8 * 1024,
    .max_size = 64 * 1024,
};

// The parameters of maps in the first format, which shells still read.
inline constexpr ChunkingParameters chunking_parameters_v1{
    .min_size = 16 * 1024,
    .average_size = 64 * 1024,
    .max_size = 256 * 1024,
};

// Whether `parameters` can be cut with: a power-of-two average of at least
// 256 bytes, between a non-zero minimum and the maximum.
bool usable_chunking(const ChunkingParameters& parameters);

using ChunkHash = std::array<std::uint8_t, 32>;  // BLAKE2b-256, unkeyed

struct Chunk {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    ChunkHash hash{};
    friend bool operator==(const Chunk&, const Chunk&) = default;
};

// The length of the first chunk of `data` (all of it when shorter than the
// minimum, never more than the maximum).
std::size_t first_chunk_length(std::span<const std::uint8_t> data,
                               const ChunkingParameters& parameters = chunking_parameters);

// The cut points of `data`: offsets and lengths, hashes left zero.
std::vector<Chunk> chunk_boundaries(std::span<const std::uint8_t> data,
                                    const ChunkingParameters& parameters = chunking_parameters);

// The chunks of `data` with their hashes.
std::vector<Chunk> chunk_package(std::span<const std::uint8_t> data,
                                 const ChunkingParameters& parameters = chunking_parameters);

ChunkHash chunk_hash(std::span<const std::uint8_t> bytes);

}  // namespace update
