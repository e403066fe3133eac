/*
 * Rebuilds blocks of a new package from the installed one, so that they need not be downloaded.
 * decode_file_delta reads a section made of a header, a Brotli-compressed recipe and the zstd
 * patches, and refuses the whole section at the first value out of range. rebuild_blocks then
 * takes each file in turn: it decodes the old content from the installed package, applies the
 * patch, and compresses the new content again block by block. A failure there costs only that file
 * or block, since a block is kept only when its size word and hash match the recipe. The recipe
 * must be decoded with the limits of the same installed package it is later applied to.
 */
#include "update/file_delta.h"

#include <brotli/decode.h>
#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

namespace update {
namespace {

// A recipe lists a few numbers per block: even a package of the largest
// length the map allows, cut into the smallest blocks, stays below this.
constexpr std::size_t max_recipe_bytes = 8 * 1024 * 1024;

std::unexpected<std::string> refused(std::string why)
{
    return std::unexpected("invalid file delta: " + std::move(why));
}

// Reads the decoded recipe from front to back. The position never passes the end, so the remaining
// length can be had by plain subtraction.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::optional<std::uint64_t> number()
    {
        std::uint64_t value = 0;
        // Seven bits per byte, lowest first, with the top bit set on all but the last byte: AC 02
        // gives 0x2C + (2 << 7) = 300. A number that has not ended after ten bytes is refused.
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ == bytes_.size())
                return std::nullopt;
            const std::uint8_t byte = bytes_[at_++];
            value |= std::uint64_t{byte & 0x7Fu} << shift;
            if (!(byte & 0x80))
                return value;
        }
        return std::nullopt;
    }
    bool copy(std::span<std::uint8_t> out)
    {
        if (bytes_.size() - at_ < out.size())
            return false;
        std::memcpy(out.data(), bytes_.data() + at_, out.size());
        at_ += out.size();
        return true;
    }
    bool done() const { return at_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

std::uint64_t block_count(std::uint64_t size, std::uint32_t block_size)
{
    // A partial last block counts as one: 20 bytes in blocks of 8 make 3 blocks. Written without
    // adding block_size - 1 first, which could overflow for a very large size.
    return size / block_size + (size % block_size != 0);
}

std::uint64_t block_length(std::uint64_t size, std::uint32_t block_size, std::uint64_t index)
{
    // Only the last block can be short: for 20 bytes in blocks of 8, block 2 has min(8, 20 - 16) =
    // 4. The index must be below block_count, or the subtraction wraps.
    return std::min<std::uint64_t>(block_size, size - index * block_size);
}

std::uint32_t stored_size(std::uint32_t size_word)
{
    return size_word & ~squashfs_uncompressed_bit;
}

std::optional<std::vector<std::uint8_t>> decode_recipe_stream(std::span<const std::uint8_t> stream)
{
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    for (;;) {
        std::uint8_t buffer[64 * 1024];
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        const auto result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        const std::size_t produced = sizeof buffer - available_out;
        // Checked for each piece before it is appended, so a small stream that expands enormously
        // is stopped at the limit instead of filling memory.
        if (produced > max_recipe_bytes - out.size())
            return std::nullopt;
        out.insert(out.end(), buffer, buffer + produced);
        // Bytes left after the end of the stream make it invalid, since the header's length must
        // cover exactly the stream.
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return available_in == 0 ? std::optional(std::move(out)) : std::nullopt;
        // All the input was given at once, so a decoder that asks for more has met a truncated
        // stream.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            return std::nullopt;
    }
}

std::expected<FileDelta, std::string> read_file(Reader& in, const DeltaRecipe& recipe, const DeltaLimits& limits,
                                                std::size_t index)
{
    const std::string which = "file " + std::to_string(index);
    const std::uint32_t bs = recipe.block_size;
    FileDelta file;
    auto reference_size = in.number();
    if (!reference_size || *reference_size == 0 || *reference_size > limits.installed_size)
        return refused(which + " reference size is out of range");
    file.reference_size = *reference_size;
    if (!in.copy(file.reference_hash))
        return refused(which + " is cut short");
    auto reference_count = in.number();
    // The list has to cover the whole content, because reference block i is later written at i
    // times the block size without a further check.
    if (!reference_count || *reference_count != block_count(file.reference_size, bs))
        return refused(which + " reference block count does not fit its size");
    std::uint64_t end = 0;
    for (std::uint64_t i = 0; i < *reference_count; ++i) {
        auto gap = in.number();
        auto word = in.number();
        // A word of 0 is allowed here and stands for a block of zeros that takes no bytes in the
        // package. The uncompressed bit with a length of 0 is refused.
        if (!gap || !word || *word > (squashfs_uncompressed_bit | bs) || stored_size(*word) > bs ||
            (*word != 0 && stored_size(*word) == 0))
            return refused(which + " reference block " + std::to_string(i) + " is out of range");
        const auto size_word = static_cast<std::uint32_t>(*word);
        // The gap is tested first so that the second subtraction cannot wrap. Positions are stored
        // as gaps from the end of the previous block: gap 0 with 100 bytes, then gap 5, puts the
        // second block at 105.
        if (*gap > limits.installed_size - end || stored_size(size_word) > limits.installed_size - end - *gap)
            return refused(which + " reference block " + std::to_string(i) + " lies past the installed package");
        file.reference.push_back({.position = end + *gap, .size_word = size_word});
        end += *gap + stored_size(size_word);
    }

    auto patch_offset = in.number();
    auto patch_length = in.number();
    // Offset first, then the length against what remains; adding the two could overflow and let a
    // patch outside the section pass.
    if (!patch_offset || !patch_length || *patch_length == 0 || *patch_offset > recipe.patches.size() ||
        *patch_length > recipe.patches.size() - *patch_offset)
        return refused(which + " patch lies outside the patches");
    file.patch_offset = *patch_offset;
    file.patch_length = *patch_length;
    auto content_size = in.number();
    // This size is allocated when the patch is applied. Tying it to the reference and patch
    // lengths keeps a tiny patch from asking for a buffer as large as the whole package.
    if (!content_size || *content_size == 0 || *content_size > limits.package_length ||
        *content_size > file.reference_size + max_delta_growth_per_patch_byte * file.patch_length + bs)
        return refused(which + " content size is out of range");
    file.content_size = *content_size;

    auto count = in.number();
    const std::uint64_t blocks_in_file = block_count(file.content_size, bs);
    // Fewer blocks than the file has are fine: those not listed are simply not rebuilt.
    if (!count || *count > blocks_in_file)
        return refused(which + " block count does not fit its size");
    end = 0;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const std::string block = which + " block " + std::to_string(i);
        auto number = in.number();
        auto gap = in.number();
        auto word = in.number();
        DeltaBlock entry;
        // Block numbers must rise strictly, so none is listed twice. Unlike a reference block, a
        // word of 0 is refused here, as such a block has no stored bytes to rebuild.
        if (!number || !gap || !word || *number >= blocks_in_file ||
            (!file.blocks.empty() && *number <= file.blocks.back().index) || stored_size(*word) == 0 ||
            stored_size(*word) > bs || *word > (squashfs_uncompressed_bit | bs) || !in.copy(entry.hash))
            return refused(block + " is out of range");
        if (*gap > limits.package_length - end || stored_size(*word) > limits.package_length - end - *gap)
            return refused(block + " lies past the package");
        entry.index = *number;
        entry.position = end + *gap;
        entry.size_word = static_cast<std::uint32_t>(*word);
        end = entry.position + stored_size(entry.size_word);
        file.blocks.push_back(entry);
    }
    return file;
}

// Contexts are made per rebuild rather than kept per thread: this code runs
// inside the update module, which the shell may unload.
using Decoder = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;
using Encoder = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;

// The reference content out of the installed package's blocks, or nothing
// when they do not decode to exactly the recorded sizes and hash.
std::optional<std::vector<std::uint8_t>> reference_content(ZSTD_DCtx* decoder, const FileDelta& file, std::uint32_t bs,
                                                           std::span<const std::uint8_t> installed)
{
    std::vector<std::uint8_t> content(file.reference_size);
    for (std::size_t i = 0; i < file.reference.size(); ++i) {
        const DeltaReferenceBlock& block = file.reference[i];
        std::uint8_t* out = content.data() + i * std::uint64_t{bs};
        const std::uint64_t length = block_length(file.reference_size, bs, i);
        // The position was checked against the limits at decoding, not here, so the installed
        // bytes must be at least as long as the installed_size given then.
        const auto stored = installed.subspan(block.position, stored_size(block.size_word));
        if (block.size_word == 0) {
            std::memset(out, 0, length);
        } else if (block.size_word & squashfs_uncompressed_bit) {
            if (stored.size() != length)
                return std::nullopt;
            std::memcpy(out, stored.data(), length);
        } else {
            // The output room is exactly the block's length: a frame that holds more fails, and
            // one that holds less is caught by comparing n.
            const std::size_t n = ZSTD_decompressDCtx(decoder, out, length, stored.data(), stored.size());
            if (ZSTD_isError(n) || n != length)
                return std::nullopt;
        }
    }
    // The sizes alone do not prove that this is the content the patch was made from; the hash
    // does, and it stops a wrong reference before any patching.
    ChunkHash hash;
    crypto_generichash(hash.data(), hash.size(), content.data(), content.size(), nullptr, 0);
    if (hash != file.reference_hash)
        return std::nullopt;
    return content;
}

std::optional<std::vector<std::uint8_t>> patched_content(ZSTD_DCtx* context, const DeltaRecipe& recipe,
                                                         const FileDelta& file, std::span<const std::uint8_t> reference)
{
    const auto patch = std::span(recipe.patches).subspan(file.patch_offset, file.patch_length);
    // Compared before the content is allocated. A frame that does not state its size is refused
    // too.
    if (ZSTD_getFrameContentSize(patch.data(), patch.size()) != file.content_size)
        return std::nullopt;
    ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);
    // zstd only refers to the prefix and does not copy it, so the reference must stay alive until
    // the decompression below is done.
    if (ZSTD_isError(ZSTD_DCtx_refPrefix(context, reference.data(), reference.size())))
        return std::nullopt;
    std::vector<std::uint8_t> content(file.content_size);
    const std::size_t n = ZSTD_decompressDCtx(context, content.data(), content.size(), patch.data(), patch.size());
    // The same context decodes the next file's reference blocks, so nothing of this patch may stay
    // set in it, even after an error.
    ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);
    if (ZSTD_isError(n) || n != content.size())
        return std::nullopt;
    return content;
}

}  // namespace

std::array<std::uint8_t, delta_block_hash_length> delta_block_hash(std::span<const std::uint8_t> stored)
{
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    ChunkHash hash;
    crypto_generichash(hash.data(), hash.size(), stored.data(), stored.size(), nullptr, 0);
    std::array<std::uint8_t, delta_block_hash_length> out;
    // Keeps the front of a full 32-byte hash. Asking BLAKE2b for a shorter digest would give
    // different bytes, because the digest length enters the hash, so whoever writes the recipe
    // must truncate in the same way.
    std::copy_n(hash.begin(), out.size(), out.begin());
    return out;
}

namespace {

std::uint32_t store_block(ZSTD_CCtx* context, std::span<const std::uint8_t> content, int level,
                          std::uint32_t block_size, std::vector<std::uint8_t>& out)
{
    // The builder gives the compressor room for one block: a frame that does
    // not fit is no gain, and the block is stored as it is.
    out.resize(block_size);
    const std::size_t n = ZSTD_compressCCtx(context, out.data(), out.size(), content.data(), content.size(), level);
    // Fitting the room is not enough for a short last block: 500 bytes that grow to 520 fit a
    // block of 4096 but are stored as they are, and the word returned is 500 with the uncompressed
    // bit set.
    if (!ZSTD_isError(n) && n < content.size()) {
        out.resize(n);
        return static_cast<std::uint32_t>(n);
    }
    out.assign(content.begin(), content.end());
    return static_cast<std::uint32_t>(content.size()) | squashfs_uncompressed_bit;
}

}  // namespace

std::uint32_t store_block(std::span<const std::uint8_t> content, int level, std::uint32_t block_size,
                          std::vector<std::uint8_t>& out)
{
    // Makes a context for this one block. rebuild_blocks calls the overload above instead, to
    // share one context among all its blocks.
    Encoder encoder(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!encoder)
        throw std::bad_alloc();
    return store_block(encoder.get(), content, level, block_size, out);
}

std::expected<DeltaRecipe, std::string> decode_file_delta(std::span<const std::uint8_t> section,
                                                          const DeltaLimits& limits)
{
    if (section.size() < file_delta_header_size)
        return refused("shorter than its header");
    if (std::memcmp(section.data(), file_delta_magic.data(), file_delta_magic.size()) != 0)
        return refused("wrong magic");
    std::uint64_t recipe_length = 0;
    // Little-endian, read from the highest byte down: 2C 01 00 00 at bytes 8 to 11 gives (1 << 8)
    // + 0x2C = 300.
    for (int i = 3; i >= 0; --i)
        recipe_length = (recipe_length << 8) | section[8 + static_cast<std::size_t>(i)];
    if (recipe_length > section.size() - file_delta_header_size)
        return refused("recipe length " + std::to_string(recipe_length) + " runs past the section");
    auto body = decode_recipe_stream(section.subspan(file_delta_header_size, recipe_length));
    if (!body)
        return refused("its recipe does not decode");

    DeltaRecipe recipe;
    const auto patches = section.subspan(file_delta_header_size + recipe_length);
    // Copied, so the recipe stays usable after the section's bytes are gone.
    recipe.patches.assign(patches.begin(), patches.end());
    Reader in(*body);
    auto level = in.number();
    // The upper bound is that of the zstd library in use, since this level is handed to its
    // compressor later.
    if (!level || *level < 1 || *level > static_cast<std::uint64_t>(ZSTD_maxCLevel()))
        return refused("compression level is out of range");
    recipe.level = static_cast<int>(*level);
    auto block_size = in.number();
    // A value with a single bit set has no bits in common with itself minus one: 4096 & 4095 is 0,
    // while 5000 & 4999 is not.
    if (!block_size || *block_size < min_delta_block_size || *block_size > max_delta_block_size ||
        (*block_size & (*block_size - 1)) != 0)
        return refused("block size is out of range");
    recipe.block_size = static_cast<std::uint32_t>(*block_size);
    auto count = in.number();
    if (!count)
        return refused("file count is cut short");
    // The count needs no bound of its own and nothing is reserved from it: each file consumes
    // recipe bytes, so a count that is too large ends in an error when they run out.
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto file = read_file(in, recipe, limits, i);
        if (!file)
            return std::unexpected(std::move(file.error()));
        recipe.files.push_back(std::move(*file));
    }
    if (!in.done())
        return refused("its recipe holds more than " + std::to_string(*count) + " files");
    return recipe;
}

std::vector<RebuiltBlock> rebuild_blocks(const DeltaRecipe& recipe, std::span<const std::uint8_t> installed)
{
    std::vector<RebuiltBlock> kept;
    Decoder decoder(ZSTD_createDCtx(), ZSTD_freeDCtx);
    Encoder encoder(ZSTD_createCCtx(), ZSTD_freeCCtx);
    // An empty result is a valid answer and means that nothing could be rebuilt.
    if (!decoder || !encoder)
        return kept;
    // Rebuilt blocks stand in for bytes of the package; more of them than the
    // installed package holds is more than any real update rebuilds.
    std::uint64_t budget = installed.size();
    std::vector<std::uint8_t> stored;
    for (const FileDelta& file : recipe.files) {
        if (file.reference_size > installed.size())
            continue;
        auto reference = reference_content(decoder.get(), file, recipe.block_size, installed);
        if (!reference)
            continue;
        auto content = patched_content(decoder.get(), recipe, file, *reference);
        // Swapping with an empty vector really frees the reference, which clear() would not, so it
        // is not held while the blocks are compressed.
        std::vector<std::uint8_t>().swap(*reference);
        if (!content)
            continue;
        for (const DeltaBlock& block : file.blocks) {
            const std::uint64_t at = block.index * std::uint64_t{recipe.block_size};
            const auto slice =
                std::span(*content).subspan(at, block_length(file.content_size, recipe.block_size, block.index));
            const std::uint32_t word = store_block(encoder.get(), slice, recipe.level, recipe.block_size, stored);
            // Another zstd version may compress the same content to different bytes. Such a block
            // fails the size word or the hash and is left out, so a mismatch costs the saving, not
            // a correct package.
            if (word != block.size_word || delta_block_hash(stored) != block.hash || stored.size() > budget)
                continue;
            // Only kept blocks use up the budget. One that is too big for what remains is skipped,
            // and a smaller one after it may still fit.
            budget -= stored.size();
            kept.push_back({.position = block.position, .bytes = stored});
        }
    }
    // Positions rise within a file, but the recipe's files may come in any package order, so the
    // joined list has to be sorted.
    std::sort(kept.begin(), kept.end(),
              [](const RebuiltBlock& a, const RebuiltBlock& b) { return a.position < b.position; });
    return kept;
}

}  // namespace update
