#include "update/blockmap.h"

#include <cstring>

namespace update {
namespace {

void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t get(std::span<const std::uint8_t> bytes, std::size_t at, int count)
{
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

std::unexpected<std::string> refused(std::string why)
{
    return std::unexpected("invalid block map: " + std::move(why));
}

}  // namespace

BlockMap make_blockmap(std::span<const std::uint8_t> package)
{
    return BlockMap{.package_length = package.size(), .chunks = chunk_package(package)};
}

std::vector<std::uint8_t> encode_blockmap(const BlockMap& map)
{
    std::vector<std::uint8_t> out;
    out.reserve(blockmap_header_size + map.chunks.size() * blockmap_entry_size);
    out.insert(out.end(), blockmap_magic.begin(), blockmap_magic.end());
    put(out, blockmap_version, 2);
    put(out, blockmap_hash_blake2b_256, 2);
    put(out, chunking_parameters.min_size, 4);
    put(out, chunking_parameters.average_size, 4);
    put(out, chunking_parameters.max_size, 4);
    put(out, map.package_length, 8);
    put(out, map.chunks.size(), 4);
    for (const Chunk& chunk : map.chunks) {
        put(out, chunk.offset, 8);
        put(out, chunk.length, 4);
        out.insert(out.end(), chunk.hash.begin(), chunk.hash.end());
    }
    return out;
}

std::expected<BlockMap, std::string> decode_blockmap(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > max_blockmap_size)
        return refused("longer than " + std::to_string(max_blockmap_size) + " bytes");
    if (bytes.size() < blockmap_header_size)
        return refused("shorter than its header");
    if (std::memcmp(bytes.data(), blockmap_magic.data(), blockmap_magic.size()) != 0)
        return refused("wrong magic");
    if (auto version = get(bytes, 8, 2); version != blockmap_version)
        return refused("unknown format version " + std::to_string(version));
    if (auto algorithm = get(bytes, 10, 2); algorithm != blockmap_hash_blake2b_256)
        return refused("unknown hash algorithm " + std::to_string(algorithm));
    const ChunkingParameters parameters{
        .min_size = static_cast<std::uint32_t>(get(bytes, 12, 4)),
        .average_size = static_cast<std::uint32_t>(get(bytes, 16, 4)),
        .max_size = static_cast<std::uint32_t>(get(bytes, 20, 4)),
    };
    // A map cut with other parameters is sound but matches nothing of ours.
    if (parameters.min_size != chunking_parameters.min_size)
        return refused("minimum chunk length " + std::to_string(parameters.min_size) + " is not ours");
    if (parameters.average_size != chunking_parameters.average_size)
        return refused("average chunk length " + std::to_string(parameters.average_size) + " is not ours");
    if (parameters.max_size != chunking_parameters.max_size)
        return refused("maximum chunk length " + std::to_string(parameters.max_size) + " is not ours");

    BlockMap map;
    map.package_length = get(bytes, 24, 8);
    if (map.package_length == 0)
        return refused("package length is zero");
    if (map.package_length > max_blockmap_package_length)
        return refused("package length " + std::to_string(map.package_length) + " is too large");
    const std::uint64_t count = get(bytes, 32, 4);
    if ((bytes.size() - blockmap_header_size) != count * blockmap_entry_size)
        return refused("chunk count " + std::to_string(count) + " does not match the map's length");

    map.chunks.reserve(count);
    std::uint64_t covered = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = blockmap_header_size + i * blockmap_entry_size;
        Chunk chunk;
        chunk.offset = get(bytes, at, 8);
        const std::uint64_t length = get(bytes, at + 8, 4);
        const std::string which = "chunk " + std::to_string(i);
        if (chunk.offset != covered)
            return refused(which + " starts at " + std::to_string(chunk.offset) + ", not at " +
                           std::to_string(covered));
        if (length == 0 || length > parameters.max_size)
            return refused(which + " length " + std::to_string(length) + " is out of range");
        if (length > map.package_length - covered)
            return refused(which + " ends past the package length");
        const bool last = i + 1 == count;
        if (length < parameters.min_size && !last)
            return refused(which + " is shorter than the minimum and not the last");
        chunk.length = static_cast<std::uint32_t>(length);
        std::memcpy(chunk.hash.data(), bytes.data() + at + 12, chunk.hash.size());
        covered += length;
        map.chunks.push_back(chunk);
    }
    if (covered != map.package_length)
        return refused("the chunks cover " + std::to_string(covered) + " of " + std::to_string(map.package_length) +
                       " bytes");
    return map;
}

}  // namespace update
