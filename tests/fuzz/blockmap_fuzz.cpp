// The block-map reader: what it accepts covers the package exactly, within
// the chunk bounds, and writes back to a map that reads the same.
#include "fuzz_input.h"
#include "update/blockmap.h"
#include "update/blockmap_writer.h"
#include "update/file_delta.h"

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
        FUZZ_CHECK(chunk.length >= 1 && chunk.length <= map->parameters.max_size);
        FUZZ_CHECK(chunk.length >= map->parameters.min_size || i + 1 == map->chunks.size());
        covered += chunk.length;
    }
    FUZZ_CHECK(covered == map->package_length);
    FUZZ_CHECK(map->chunks.size() <= update::max_blockmap_chunks);
    // A file-delta section, read as a shell with a 1 MiB installation would:
    // nothing it accepts lies outside those limits.
    if (!map->file_delta.empty()) {
        const update::DeltaLimits limits{.installed_size = 1 << 20, .package_length = map->package_length};
        auto recipe = update::decode_file_delta(map->file_delta, limits);
        if (!recipe) {
            FUZZ_CHECK(recipe.error().starts_with("invalid file delta: "));
        } else {
            for (const update::FileDelta& file : recipe->files) {
                FUZZ_CHECK(file.reference_size <= limits.installed_size);
                FUZZ_CHECK(file.patch_offset + file.patch_length <= recipe->patches.size());
                FUZZ_CHECK(file.content_size <= limits.package_length);
                for (const update::DeltaReferenceBlock& block : file.reference)
                    FUZZ_CHECK(block.position + (block.size_word & ~update::squashfs_uncompressed_bit) <=
                               limits.installed_size);
                for (const update::DeltaBlock& block : file.blocks)
                    FUZZ_CHECK(block.position + (block.size_word & ~update::squashfs_uncompressed_bit) <=
                               limits.package_length);
            }
        }
    }
    // The first format has one spelling of each map; the second's Brotli
    // stream has many, so there the map is written again and read back.
    if (data[8] == update::blockmap_version_1) {
        const auto encoded = update::encode_blockmap_v1(*map);
        FUZZ_CHECK(encoded.size() == size && std::equal(encoded.begin(), encoded.end(), data));
    } else {
        auto again = update::decode_blockmap(update::encode_blockmap(*map));
        FUZZ_CHECK(again && again->chunks == map->chunks && again->package_length == map->package_length);
    }
    return 0;
}
