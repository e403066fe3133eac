/*
 * Turns changed files into patches, plus a list of the stored blocks each patch can bring back,
 * and serialises both. encode_file_delta takes the files one by one, drops blocks and then whole
 * files that would not pay or would break a limit, and gathers the rest in a DeltaRecipe whose
 * patch area grows in step with its file list. encode_file_delta_section writes that recipe as it
 * stands, so offsets and block order must be settled before it runs. A patch or recipe that cannot
 * be compressed throws; an empty result means only that no file was kept.
 */
#include "update/file_delta_writer.h"

#include <brotli/encode.h>
#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <stdexcept>

namespace update {
namespace {

// Patches are made once per release and fetched by every shell: the slowest
// level is worth it.
constexpr int patch_level = 19;

// Seven bits go out at a time, lowest first, with the top bit set on every byte but the last: 300
// becomes 0xAC 0x02. The loop tests at its end so that zero still takes one byte.
void put_number(std::vector<std::uint8_t>& out, std::uint64_t value)
{
    do {
        const auto low = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        out.push_back(value ? low | 0x80 : low);
    } while (value);
}

std::uint32_t stored_size(std::uint32_t size_word)
{
    return size_word & ~squashfs_uncompressed_bit;
}

std::vector<std::uint8_t> make_patch(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> content)
{
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!context)
        throw std::runtime_error("no memory for the zstd encoder");
    // The window spans the reference and the new content, so that a match
    // anywhere in the old file is found; long-distance matching finds those
    // far back.
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    // The bit width gives a power of two above the sum: 3000 bytes of reference and 2000 of
    // content give 13, a window of 8192. Beyond zstd's upper bound the window no longer covers
    // both.
    const int window = std::clamp(static_cast<int>(std::bit_width(reference.size() + content.size())),
                                  bounds.lowerBound, bounds.upperBound);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, patch_level);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, window);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 1);
    // zstd keeps a pointer to the prefix, not a copy, and drops it after one frame, so the
    // reference must stay alive until the compression below is done.
    if (ZSTD_isError(ZSTD_CCtx_refPrefix(context.get(), reference.data(), reference.size())))
        throw std::runtime_error("the zstd encoder refused the reference");
    std::vector<std::uint8_t> patch(ZSTD_compressBound(content.size()));
    const std::size_t n = ZSTD_compress2(context.get(), patch.data(), patch.size(), content.data(), content.size());
    if (ZSTD_isError(n))
        throw std::runtime_error(std::string("a patch could not be made: ") + ZSTD_getErrorName(n));
    patch.resize(n);
    return patch;
}

}  // namespace

std::vector<std::uint8_t> encode_file_delta_section(const DeltaRecipe& recipe)
{
    std::vector<std::uint8_t> body;
    put_number(body, static_cast<std::uint64_t>(recipe.level));
    put_number(body, recipe.block_size);
    put_number(body, recipe.files.size());
    for (const FileDelta& file : recipe.files) {
        put_number(body, file.reference_size);
        body.insert(body.end(), file.reference_hash.begin(), file.reference_hash.end());
        put_number(body, file.reference.size());
        std::uint64_t end = 0;
        for (const DeltaReferenceBlock& block : file.reference) {
            // With a block of 300 stored bytes at 1000 and the next at 1300, the numbers written
            // are 1000 and 0. The subtraction is unsigned: a position below the previous end would
            // wrap to a huge number.
            put_number(body, block.position - end);
            put_number(body, block.size_word);
            end = block.position + stored_size(block.size_word);
        }
        put_number(body, file.patch_offset);
        put_number(body, file.patch_length);
        put_number(body, file.content_size);
        put_number(body, file.blocks.size());
        // The rebuilt blocks lie in another package, so their distances start from zero again.
        end = 0;
        for (const DeltaBlock& block : file.blocks) {
            put_number(body, block.index);
            put_number(body, block.position - end);
            put_number(body, block.size_word);
            body.insert(body.end(), block.hash.begin(), block.hash.end());
            end = block.position + stored_size(block.size_word);
        }
    }
    // Holds the room available going into the encoder and the stream's true length coming out. The
    // stream is written behind a gap left for the header, which is filled once that length is
    // known.
    std::size_t compressed = BrotliEncoderMaxCompressedSize(body.size());
    std::vector<std::uint8_t> out(file_delta_header_size + compressed);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(), body.data(),
                               &compressed, out.data() + file_delta_header_size))
        throw std::runtime_error("the file delta's recipe could not be compressed");
    out.resize(file_delta_header_size + compressed);
    std::copy(file_delta_magic.begin(), file_delta_magic.end(), out.begin());
    for (int i = 0; i < 4; ++i)
        out[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(compressed >> (8 * i));
    out.insert(out.end(), recipe.patches.begin(), recipe.patches.end());
    return out;
}

std::vector<std::uint8_t> encode_file_delta(std::span<const ChangedFile> files,
                                            std::span<const std::uint8_t> new_package, std::uint64_t previous_size,
                                            int level, std::uint32_t block_size, FileDeltaReport* report_out)
{
    // Counted locally and handed over at the end, so a throw leaves the caller's report as it was.
    FileDeltaReport report;
    DeltaRecipe recipe{.level = level, .block_size = block_size, .files = {}, .patches = {}};
    std::vector<std::uint8_t> stored;
    for (const ChangedFile& file : files) {
        if (file.reference.empty() || file.content.empty())
            continue;
        // A shell holds the reference and the new content at once; it takes
        // no reference larger than its installed package.
        if (file.reference.size() > previous_size || file.content.size() > new_package.size()) {
            ++report.files_too_large;
            report.blocks_left += file.content_blocks.size();
            continue;
        }
        std::vector<DeltaBlock> blocks;
        std::uint64_t block_bytes = 0;
        for (std::size_t i = 0; i < file.content_blocks.size(); ++i) {
            const DeltaReferenceBlock& block = file.content_blocks[i];
            const std::uint64_t at = i * std::uint64_t{block_size};
            // The range is checked here because subspan does not check it. Blocks skipped by this
            // test are not counted in blocks_left.
            if (block.size_word == 0 || at >= file.content.size() ||
                block.position + stored_size(block.size_word) > new_package.size())
                continue;
            // The last slice may be short: 300000 bytes in blocks of 131072 leave 37856 for block
            // 2.
            const auto slice = file.content.subspan(at, std::min<std::size_t>(block_size, file.content.size() - at));
            const auto image_bytes = new_package.subspan(block.position, stored_size(block.size_word));
            // Only what this build reproduces byte for byte is worth a shell's
            // try; a block the builder compressed otherwise is fetched.
            if (store_block(slice, level, block_size, stored) != block.size_word ||
                !std::equal(stored.begin(), stored.end(), image_bytes.begin(), image_bytes.end())) {
                ++report.blocks_left;
                continue;
            }
            blocks.push_back({.index = i,
                              .position = block.position,
                              .size_word = block.size_word,
                              .hash = delta_block_hash(image_bytes)});
            block_bytes += image_bytes.size();
        }
        // Tested before make_patch, which is the costly step.
        if (blocks.empty())
            continue;
        auto patch = make_patch(file.reference, file.content);
        // The patch is fetched whole to spare these blocks, so one of equal length gains nothing.
        if (patch.size() >= block_bytes) {
            report.blocks_left += blocks.size();
            continue;
        }
        // With a reference of 1000000 bytes, a patch of 1000 and blocks of 131072, content up to
        // 1147072 bytes passes.
        if (file.content.size() > file.reference.size() + max_delta_growth_per_patch_byte * patch.size() + block_size) {
            ++report.files_too_large;
            report.blocks_left += blocks.size();
            continue;
        }
        // Counted before `blocks` is moved into the entry, and only for files that passed every
        // test.
        ++report.files;
        report.blocks += blocks.size();
        report.block_bytes += block_bytes;
        report.patch_bytes += patch.size();

        // The offset is read before this patch is appended: the first file gets 0, the second the
        // length of the first patch.
        FileDelta entry{.reference_size = file.reference.size(),
                        .reference_hash = {},
                        .reference = file.reference_blocks,
                        .patch_offset = recipe.patches.size(),
                        .patch_length = patch.size(),
                        .content_size = file.content.size(),
                        .blocks = std::move(blocks)};
        crypto_generichash(entry.reference_hash.data(), entry.reference_hash.size(), file.reference.data(),
                           file.reference.size(), nullptr, 0);
        recipe.patches.insert(recipe.patches.end(), patch.begin(), patch.end());
        recipe.files.push_back(std::move(entry));
    }
    if (report_out)
        *report_out = report;
    if (recipe.files.empty())
        return {};
    return encode_file_delta_section(recipe);
}

}  // namespace update
