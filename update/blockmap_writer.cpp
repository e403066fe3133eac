/*
 * Serialises a BlockMap into the bytes that decode_blockmap reads. Both encoders start with the
 * same 36-byte header from put_header; encode_blockmap then compresses a list of lengths and
 * shortened hashes, while encode_blockmap_v1 writes plain fixed-size entries. The map is not
 * validated on the way, so one that breaks the format's rules is written all the same and refused
 * only on reading.
 */
#include "update/blockmap_writer.h"

#include <brotli/encode.h>

#include <stdexcept>

namespace update {
namespace {

// Writes the lowest byte first, the reverse of the reader's `get`: 300 in two bytes becomes 2C 01.
// Bits above the given width are dropped.
void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_header(std::vector<std::uint8_t>& out, const BlockMap& map, std::uint16_t version)
{
    out.insert(out.end(), blockmap_magic.begin(), blockmap_magic.end());
    put(out, version, 2);
    put(out, blockmap_hash_blake2b_256, 2);
    put(out, map.parameters.min_size, 4);
    put(out, map.parameters.average_size, 4);
    put(out, map.parameters.max_size, 4);
    put(out, map.package_length, 8);
    put(out, map.chunks.size(), 4);
}

}  // namespace

std::vector<std::uint8_t> encode_blockmap(const BlockMap& map)
{
    // Whole hashes are cut; a map read with shorter ones keeps theirs.
    const std::size_t hash_length = map.hash_length >= sizeof(ChunkHash)
                                        ? blockmap_hash_length
                                        : std::max(map.hash_length, min_blockmap_hash_length);
    std::vector<std::uint8_t> body;
    body.reserve(map.chunks.size() * (3 + hash_length));
    for (const Chunk& chunk : map.chunks) {
        std::uint32_t length = chunk.length;
        // Tests at the end so that zero still yields a byte. 300 is written as AC, then 02.
        do {
            const auto low = static_cast<std::uint8_t>(length & 0x7F);
            length >>= 7;
            body.push_back(length ? low | 0x80 : low);
        } while (length);
    }
    // A second pass, because the reader expects all lengths before the first hash.
    for (const Chunk& chunk : map.chunks)
        body.insert(body.end(), chunk.hash.begin(), chunk.hash.begin() + static_cast<std::ptrdiff_t>(hash_length));

    std::vector<std::uint8_t> out;
    put_header(out, map, blockmap_version_2);
    out.push_back(static_cast<std::uint8_t>(hash_length));
    // Goes in as the room available and comes back as the size used, to which the second resize
    // trims the output.
    std::size_t compressed = BrotliEncoderMaxCompressedSize(body.size());
    const std::size_t header = out.size();
    out.resize(header + compressed);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(), body.data(),
                               &compressed, out.data() + header))
        throw std::runtime_error("the block map's chunk list could not be compressed");
    out.resize(header + compressed);
    out.insert(out.end(), map.file_delta.begin(), map.file_delta.end());
    return out;
}

// Neither hash_length nor file_delta is written, as this format has no place for them.
std::vector<std::uint8_t> encode_blockmap_v1(const BlockMap& map)
{
    std::vector<std::uint8_t> out;
    out.reserve(blockmap_header_size + map.chunks.size() * blockmap_entry_size);
    put_header(out, map, blockmap_version_1);
    for (const Chunk& chunk : map.chunks) {
        put(out, chunk.offset, 8);
        put(out, chunk.length, 4);
        out.insert(out.end(), chunk.hash.begin(), chunk.hash.end());
    }
    return out;
}

}  // namespace update
