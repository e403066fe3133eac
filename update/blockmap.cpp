/*
 * Turns the bytes of a block map into a BlockMap, or into a message saying why they were refused.
 * decode_blockmap checks size, magic, version and hash algorithm, reads the header fields both
 * formats share, and hands the half-filled map to decode_v1 or decode_v2. Both pass their chunks
 * through add_chunk, which keeps a running count of covered bytes, and both require that count to
 * end at the package length. Sizes and counts from the input are bounded before they are used to
 * allocate or index.
 */
#include "update/blockmap.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "update/file_delta.h"

namespace update {
namespace {

// Reads a little-endian number by going from its highest byte down: 2C 01 gives 0x01, then 0x012C,
// which is 300. Bounds are not checked, so callers must compare the length of the input first.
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

// Appends chunk `i` of `length` bytes at the end of what `map` covers, after
// the checks every format shares.
std::optional<std::string> add_chunk(BlockMap& map, std::uint64_t& covered, std::uint64_t i, std::uint64_t count,
                                     std::uint64_t length)
{
    const std::string which = "chunk " + std::to_string(i);
    if (length == 0 || length > map.parameters.max_size)
        return which + " length " + std::to_string(length) + " is out of range";
    // Compared with what is left, which cannot wrap: `covered` starts at zero and grows only by
    // lengths that passed this test. With 10000 bytes in the package and 8192 covered, at most
    // 1808 may follow.
    if (length > map.package_length - covered)
        return which + " ends past the package length";
    if (length < map.parameters.min_size && i + 1 != count)
        return which + " is shorter than the minimum and not the last";
    // The cast loses nothing, since the length is at most max_size, itself a 32-bit value.
    map.chunks.push_back({.offset = covered, .length = static_cast<std::uint32_t>(length)});
    covered += length;
    return std::nullopt;
}

std::expected<BlockMap, std::string> decode_v1(std::span<const std::uint8_t> bytes, BlockMap map)
{
    // A map cut with other parameters is sound but matches nothing of ours.
    const ChunkingParameters& ours = chunking_parameters_v1;
    if (map.parameters.min_size != ours.min_size)
        return refused("minimum chunk length " + std::to_string(map.parameters.min_size) + " is not ours");
    if (map.parameters.average_size != ours.average_size)
        return refused("average chunk length " + std::to_string(map.parameters.average_size) + " is not ours");
    if (map.parameters.max_size != ours.max_size)
        return refused("maximum chunk length " + std::to_string(map.parameters.max_size) + " is not ours");
    if (map.package_length == 0)
        return refused("package length is zero");
    if (map.package_length > max_blockmap_package_length)
        return refused("package length " + std::to_string(map.package_length) + " is too large");
    const std::uint64_t count = get(bytes, 32, 4);
    // The caller has made sure of 36 bytes, so the subtraction cannot wrap. Two chunks need
    // exactly 36 + 88 = 124 bytes. Because the size must match, max_blockmap_size also limits the
    // count, to 95324, before anything is reserved for it.
    if ((bytes.size() - blockmap_header_size) != count * blockmap_entry_size)
        return refused("chunk count " + std::to_string(count) + " does not match the map's length");

    map.hash_length = sizeof(ChunkHash);
    map.chunks.reserve(count);
    std::uint64_t covered = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = blockmap_header_size + i * blockmap_entry_size;
        // The stored offset is redundant and must equal the sum of the lengths so far, which rules
        // out gaps, overlaps and reordering.
        if (const std::uint64_t offset = get(bytes, at, 8); offset != covered)
            return refused("chunk " + std::to_string(i) + " starts at " + std::to_string(offset) + ", not at " +
                           std::to_string(covered));
        if (auto wrong = add_chunk(map, covered, i, count, get(bytes, at + 8, 4)))
            return refused(std::move(*wrong));
        std::memcpy(map.chunks.back().hash.data(), bytes.data() + at + 12, sizeof(ChunkHash));
    }
    // Also refuses a map with no chunks, since the package length is known not to be zero.
    if (covered != map.package_length)
        return refused("the chunks cover " + std::to_string(covered) + " of " + std::to_string(map.package_length) +
                       " bytes");
    return map;
}

std::expected<BlockMap, std::string> decode_v2(std::span<const std::uint8_t> bytes, BlockMap map)
{
    const ChunkingParameters& p = map.parameters;
    if (!usable_chunking(p) || p.min_size < min_blockmap_min_chunk || p.max_size > max_blockmap_max_chunk)
        return refused("chunk lengths " + std::to_string(p.min_size) + "/" + std::to_string(p.average_size) + "/" +
                       std::to_string(p.max_size) + " are out of range");
    // decode_blockmap vouches for 36 bytes only, and the hash length is the 37th.
    if (bytes.size() < blockmap_v2_header_size)
        return refused("shorter than its header");
    if (map.package_length == 0)
        return refused("package length is zero");
    if (map.package_length > max_blockmap_package_length)
        return refused("package length " + std::to_string(map.package_length) + " is too large");
    // Zero is tested first because count - 1 would wrap. With a minimum of 4096, a maximum of
    // 16384 and a package of 10000 bytes, one to three chunks fit; four would need more than 3 *
    // 4096 = 12288.
    const std::uint64_t count = get(bytes, 32, 4);
    // Every chunk but the last holds at least the minimum; each at most the maximum.
    if (count == 0 || count > max_blockmap_chunks || (count - 1) * p.min_size >= map.package_length ||
        count * std::uint64_t{p.max_size} < map.package_length)
        return refused("chunk count " + std::to_string(count) + " does not fit the package length");
    map.hash_length = bytes[36];
    if (map.hash_length < min_blockmap_hash_length || map.hash_length > sizeof(ChunkHash))
        return refused("hash length " + std::to_string(map.hash_length) + " is out of range");

    // The decoded size is known to within the lengths' encoding; a stream that
    // decodes to more is refused without being decoded any further.
    constexpr std::size_t max_length_bytes = 4;  // LEB128 of max_blockmap_max_chunk
    // Four LEB128 bytes carry 28 bits, enough for the 4 MiB maximum, which needs 23. Three chunks
    // with 6-byte hashes get a buffer of 12 + 18 + 1 = 31 bytes. The checks on count and hash
    // length above keep this allocation below about 9 MiB.
    const std::size_t hashes = static_cast<std::size_t>(count) * map.hash_length;
    std::vector<std::uint8_t> body(static_cast<std::size_t>(count) * max_length_bytes + hashes + 1);
    const auto stream = bytes.subspan(blockmap_v2_header_size);
    // Owned by a unique_ptr so that every return below frees the decoder.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    // The streaming call is used because it leaves in available_in the number of bytes it did not
    // consume, which is how the section after the stream is found. A stream cut short asks for
    // more input and an oversized one for more output; neither counts as success.
    std::size_t available_in = stream.size(), available_out = body.size();
    const std::uint8_t* next_in = stream.data();
    std::uint8_t* next_out = body.data();
    if (!state || BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out,
                                                nullptr) != BROTLI_DECODER_RESULT_SUCCESS)
        return refused("its chunk list does not decode");
    const std::size_t decoded = body.size() - available_out;
    // What follows the stream can only be a file-delta section.
    const auto rest = stream.last(available_in);
    if (!rest.empty() && (rest.size() < file_delta_magic.size() ||
                          std::memcmp(rest.data(), file_delta_magic.data(), file_delta_magic.size()) != 0))
        return refused("bytes follow its chunk list that are no file delta");
    // Copied, since `bytes` is only a view of the caller's buffer. Nothing past the magic has been
    // examined here.
    map.file_delta.assign(rest.begin(), rest.end());
    // Keeps the subtraction that finds lengths_end from wrapping.
    if (decoded < hashes)
        return refused("its chunk list is shorter than " + std::to_string(count) + " chunks");

    map.chunks.reserve(count);
    std::uint64_t covered = 0;
    std::size_t at = 0;
    // The hashes have a known total size, so they are located from the end: 26 decoded bytes with
    // three 6-byte hashes leave 8 for the lengths.
    const std::size_t lengths_end = decoded - hashes;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t length = 0;
        // Each byte adds seven bits, lowest first, and a set top bit means another follows: AC 02
        // gives 44 + (2 << 7) = 300. Stopping at lengths_end keeps hash bytes from being read as a
        // length, and a fifth byte is refused before it is read.
        for (int shift = 0;; shift += 7) {
            if (at == lengths_end || shift >= 7 * static_cast<int>(max_length_bytes))
                return refused("chunk " + std::to_string(i) + " length is cut short or too long");
            const std::uint8_t byte = body[at++];
            length |= std::uint64_t{byte & 0x7Fu} << shift;
            if (!(byte & 0x80))
                break;
        }
        if (auto wrong = add_chunk(map, covered, i, count, length))
            return refused(std::move(*wrong));
    }
    // Bytes left between the last length and the first hash mean that the count and the list
    // disagree.
    if (at != lengths_end)
        return refused("its chunk list holds more than " + std::to_string(count) + " chunks");
    if (covered != map.package_length)
        return refused("the chunks cover " + std::to_string(covered) + " of " + std::to_string(map.package_length) +
                       " bytes");
    // Chunk i's hash starts i * hash_length bytes after the lengths; in the example above the
    // third starts at 8 + 12 = 20. Only the leading bytes of each hash are filled.
    for (std::size_t i = 0; i < map.chunks.size(); ++i)
        std::memcpy(map.chunks[i].hash.data(), body.data() + lengths_end + i * map.hash_length, map.hash_length);
    return map;
}

}  // namespace

// Brings a whole hash to the form a map with short hashes holds, so that the two can be compared
// for equality. A length beyond the hash's size is clamped and returns it unchanged.
ChunkHash truncated_hash(const ChunkHash& hash, std::size_t length)
{
    ChunkHash out{};
    std::copy_n(hash.begin(), std::min(length, hash.size()), out.begin());
    return out;
}

// Leaves file_delta empty; a caller that wants the section sets it before encoding.
BlockMap make_blockmap(std::span<const std::uint8_t> package, const ChunkingParameters& parameters)
{
    return BlockMap{
        .package_length = package.size(),
        .chunks = chunk_package(package, parameters),
        .parameters = parameters,
        .hash_length = sizeof(ChunkHash),
    };
}

std::expected<BlockMap, std::string> decode_blockmap(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > max_blockmap_size)
        return refused("longer than " + std::to_string(max_blockmap_size) + " bytes");
    if (bytes.size() < blockmap_header_size)
        return refused("shorter than its header");
    if (std::memcmp(bytes.data(), blockmap_magic.data(), blockmap_magic.size()) != 0)
        return refused("wrong magic");
    const auto version = get(bytes, 8, 2);
    if (version != blockmap_version_1 && version != blockmap_version_2)
        return refused("unknown format version " + std::to_string(version));
    if (auto algorithm = get(bytes, 10, 2); algorithm != blockmap_hash_blake2b_256)
        return refused("unknown hash algorithm " + std::to_string(algorithm));
    // These fields have the same offsets in both versions. They are still unchecked here; each
    // decoder applies its own limits.
    BlockMap map;
    map.parameters = {
        .min_size = static_cast<std::uint32_t>(get(bytes, 12, 4)),
        .average_size = static_cast<std::uint32_t>(get(bytes, 16, 4)),
        .max_size = static_cast<std::uint32_t>(get(bytes, 20, 4)),
    };
    map.package_length = get(bytes, 24, 8);
    if (version == blockmap_version_1)
        return decode_v1(bytes, std::move(map));
    return decode_v2(bytes, std::move(map));
}

}  // namespace update
