// The block-map reader: what it accepts covers the package exactly, within
// the chunk bounds, and encodes back to the very bytes it was read from.
#include "fuzz_input.h"
#include "update/blockmap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> bytes(data, size);
    auto map = update::decode_blockmap(bytes);
    if (!map) {
        FUZZ_CHECK(map.error().starts_with("invalid block map: "));
        return 0;
    }
    FUZZ_CHECK(map->package_length > 0 && map->package_length <= update::max_blockmap_package_length);
    std::uint64_t covered = 0;
    for (std::size_t i = 0; i < map->chunks.size(); ++i) {
        const update::Chunk& chunk = map->chunks[i];
        FUZZ_CHECK(chunk.offset == covered);
        FUZZ_CHECK(chunk.length >= 1 && chunk.length <= update::chunking_parameters.max_size);
        FUZZ_CHECK(chunk.length >= update::chunking_parameters.min_size || i + 1 == map->chunks.size());
        covered += chunk.length;
    }
    FUZZ_CHECK(covered == map->package_length);
    const auto encoded = update::encode_blockmap(*map);
    FUZZ_CHECK(encoded.size() == size && std::equal(encoded.begin(), encoded.end(), data));
    return 0;
}
