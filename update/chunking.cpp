#include "update/chunking.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <system_error>
#include <thread>

namespace update {
namespace {

// The gear table: one pseudo-random 64-bit value per byte value. It is part
// of the block-map format (a map made with another table would match
// nothing), so it is derived here from a fixed seed rather than taken from
// anywhere at run time.
constexpr std::array<std::uint64_t, 256> make_gear_table()
{
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0x7461'6c6c'7976'6f78;  // "tallyvox"
    for (auto& entry : table) {
        // splitmix64
        state += 0x9e37'79b9'7f4a'7c15;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9;
        z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11eb;
        entry = z ^ (z >> 31);
    }
    return table;
}
constexpr auto gear = make_gear_table();

// The rolling value is shifted left once per byte, so its top bits depend on
// the last 64 bytes while its low bits depend on only the last few; the masks
// therefore test top bits. Below the average size a cut needs two more zero
// bits than a plain average-size mask would ask for, above it two fewer:
// that narrows the spread of chunk sizes around the average.
constexpr std::uint64_t top_bits(int count)
{
    return ~std::uint64_t{0} << (64 - count);
}

struct Masks {
    std::uint64_t before_average, after_average;
};
Masks masks_of(const ChunkingParameters& parameters)
{
    const int average_bits = std::countr_zero(parameters.average_size);
    return {top_bits(average_bits + 2), top_bits(average_bits - 2)};
}

}  // namespace

bool usable_chunking(const ChunkingParameters& parameters)
{
    return std::has_single_bit(parameters.average_size) && parameters.average_size >= 256 && parameters.min_size > 0 &&
           parameters.min_size <= parameters.average_size && parameters.average_size <= parameters.max_size;
}

namespace {

std::size_t cut(std::span<const std::uint8_t> data, const ChunkingParameters& parameters, const Masks& masks)
{
    const std::size_t min = parameters.min_size;
    std::size_t end = std::min<std::size_t>(data.size(), parameters.max_size);
    if (end <= min)
        return end;
    const std::size_t normal = std::min<std::size_t>(end, parameters.average_size);
    const std::uint8_t* bytes = data.data();
    std::uint64_t hash = 0;
    std::size_t i = min;
    for (; i < normal; ++i) {
        hash = (hash << 1) + gear[bytes[i]];
        if (!(hash & masks.before_average))
            return i + 1;
    }
    for (; i < end; ++i) {
        hash = (hash << 1) + gear[bytes[i]];
        if (!(hash & masks.after_average))
            return i + 1;
    }
    return end;
}

}  // namespace

std::size_t first_chunk_length(std::span<const std::uint8_t> data, const ChunkingParameters& parameters)
{
    return cut(data, parameters, masks_of(parameters));
}

std::vector<Chunk> chunk_boundaries(std::span<const std::uint8_t> data, const ChunkingParameters& parameters)
{
    const Masks masks = masks_of(parameters);
    std::vector<Chunk> chunks;
    chunks.reserve(data.size() / parameters.average_size + 1);
    std::size_t offset = 0;
    while (offset < data.size()) {
        const std::size_t length = cut(data.subspan(offset), parameters, masks);
        chunks.push_back({.offset = offset, .length = static_cast<std::uint32_t>(length)});
        offset += length;
    }
    return chunks;
}

ChunkHash chunk_hash(std::span<const std::uint8_t> bytes)
{
    // Before initialisation libsodium runs its portable BLAKE2b, several
    // times slower than the one it picks for this processor.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    ChunkHash hash;
    crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
    return hash;
}

std::vector<Chunk> chunk_package(std::span<const std::uint8_t> data, const ChunkingParameters& parameters)
{
    std::vector<Chunk> chunks = chunk_boundaries(data, parameters);
    auto hash_range = [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i)
            chunks[i].hash = chunk_hash(data.subspan(chunks[i].offset, chunks[i].length));
    };
    // Hashing takes more than half the time of cutting a whole AppImage, and
    // the chunks are independent: a few threads share it. Each hashes a
    // contiguous run of chunks, so the result is the same as on one thread.
    constexpr std::size_t max_threads = 4;
    constexpr std::size_t min_chunks_per_thread = 32;
    const std::size_t threads =
        std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), max_threads), 1,
                                std::max<std::size_t>(chunks.size() / min_chunks_per_thread, 1));
    const std::size_t per_thread = (chunks.size() + threads - 1) / threads;
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        const std::size_t first = t * per_thread;
        if (first >= chunks.size())
            break;
        try {
            helpers.emplace_back(hash_range, first, std::min(chunks.size(), first + per_thread));
        } catch (const std::system_error&) {
            // No thread to be had: this one hashes the rest as well.
            hash_range(first, chunks.size());
            break;
        }
    }
    hash_range(0, std::min(chunks.size(), per_thread));
    helpers.clear();  // joined before the chunks leave this function
    return chunks;
}

}  // namespace update
