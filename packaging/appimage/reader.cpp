/*
 * Turns a file's place in the image into its bytes. file_layout takes the block list and fragment
 * entry through the library once; read then walks that map, block fetches each piece from the
 * shared cache or decodes it afresh, and decode does the pread and decompression. Sizes and
 * positions from the image are checked before they size a buffer or bound a copy. The reader's own
 * members stay unchanged after construction, so the cache is the one thing that concurrent reads
 * alter.
 */
#include "packaging/appimage/reader.h"

#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "packaging/appimage/squashfs.h"

namespace appimage {

namespace {

constexpr std::uint32_t uncompressed_bit = 1u << 24;
constexpr std::uint32_t max_block_size = 1 << 20;  // the format's largest

// A failed pread, a bad size and a decoder error all end in this one message.
std::unexpected<Error> damaged()
{
    return fail("the AppImage is damaged: a data block cannot be read");
}

ZSTD_DCtx* zstd_context()
{
    // One per thread, kept for its lifetime: a context costs more to make
    // than a block costs to decode.
    thread_local struct Holder {
        ZSTD_DCtx* context = ZSTD_createDCtx();
        ~Holder() { ZSTD_freeDCtx(context); }
    } holder;
    return holder.context;
}

}  // namespace

Result<FileLayout> file_layout(sqfs* fs, sqfs_inode& inode)
{
    FileLayout file;
    file.size = inode.xtra.reg.file_size;
    const std::uint32_t block_size = fs->sb.block_size;
    // Zero would divide by zero below and in read; the upper limit bounds the buffers that decode
    // allocates.
    if (block_size == 0 || block_size > max_block_size)
        return damaged();

    std::uint64_t covered = 0;
    sqfs_blocklist list;
    sqfs_blocklist_init(fs, &inode, &list);
    // A damaged inode can claim any number of blocks; no sound file has more
    // than its size needs.
    if (list.remain > file.size / block_size + 1)
        return damaged();
    // With 131072-byte blocks, a file of 300000 bytes whose tail is in a fragment lists two
    // blocks; they cover 262144 bytes and leave 37856 for the tail.
    while (list.remain > 0 && covered < file.size) {
        if (sqfs_blocklist_next(&list) != SQFS_OK)
            return damaged();
        file.blocks.push_back({.position = list.block, .size_word = list.header});
        covered += std::min<std::uint64_t>(block_size, file.size - covered);
    }
    // An empty file also returns here, with no blocks and no tail.
    if (covered == file.size)
        return file;

    // Blocks that fall short of the size are sound only if a fragment holds the rest.
    const std::uint32_t index = inode.xtra.reg.frag_idx;
    if (index == SQUASHFS_INVALID_FRAG || index >= fs->sb.fragments)
        return damaged();
    squashfs_fragment_entry fragment;
    if (sqfs_frag_entry(fs, &fragment, index) != SQFS_OK)
        return damaged();
    file.has_tail = true;
    file.tail = {.position = fragment.start_block, .size_word = fragment.size};
    file.tail_offset = inode.xtra.reg.frag_off;
    return file;
}

DataReader::DataReader(const sqfs* fs, BlockCache& cache)
    : fd_(fs->fd),
      offset_(fs->offset),
      image_bytes_(fs->sb.bytes_used),
      block_size_(fs->sb.block_size),
      compression_(fs->sb.compression),
      cache_(cache)
{}

Result<std::vector<char>> DataReader::decode(const StoredBlock& stored) const
{
    // Bit 24 is a flag and the rest is the length: 0x01000200 means 512 bytes stored as they are,
    // 0x200 means 512 compressed bytes.
    const std::uint32_t stored_size = stored.size_word & ~uncompressed_bit;
    const bool compressed = (stored.size_word & uncompressed_bit) == 0;
    // The position is compared first so that the subtraction cannot wrap; adding position and size
    // instead could overflow.
    if (stored_size == 0 || stored_size > block_size_ || stored.position > image_bytes_ ||
        stored_size > image_bytes_ - stored.position)
        return damaged();
    std::vector<char> raw(stored_size);
    for (std::size_t done = 0; done < raw.size();) {
        // pread takes its own offset and moves no file position, so threads can share fd_. It may
        // return less than asked, hence the loop; 0 means the file ended early.
        const ssize_t n =
            pread(fd_, raw.data() + done, raw.size() - done, static_cast<off_t>(offset_ + stored.position + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return damaged();
        done += static_cast<std::size_t>(n);
    }
    if (!compressed)
        return raw;

    // No block decodes to more than block_size_, so a larger one makes the decoder fail rather
    // than overrun.
    std::vector<char> out(block_size_);
    if (compression_ == ZSTD_COMPRESSION) {
        const std::size_t n = ZSTD_decompressDCtx(zstd_context(), out.data(), out.size(), raw.data(), raw.size());
        if (ZSTD_isError(n))
            return damaged();
        // Fragment blocks and last blocks may be shorter; the true length is what block compares
        // with `needed`.
        out.resize(n);
    } else if (compression_ == ZLIB_COMPRESSION) {
        uLongf n = static_cast<uLongf>(out.size());
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
                       static_cast<uLong>(raw.size())) != Z_OK)
            return damaged();
        out.resize(n);
    } else {
        return damaged();
    }
    return out;
}

Result<BlockCache::Block> DataReader::block(const StoredBlock& stored, std::size_t needed, Keep keep) const
{
    Result<BlockCache::Block> got;
    if (keep == Keep::Yes) {
        // The position alone is the key, as it identifies a block within one image.
        got = cache_.get(stored.position, [&] { return decode(stored); });
    } else {
        auto decoded = decode(stored);
        if (!decoded)
            return std::unexpected(decoded.error());
        got = std::make_shared<const std::vector<char>>(std::move(*decoded));
    }
    // This check is what keeps the memcpy calls in read inside the decoded data.
    if (got && (*got)->size() < needed)
        return damaged();
    return got;
}

Result<std::size_t> DataReader::read(const FileLayout& file, std::uint64_t offset, std::size_t length, char* out,
                                     Keep keep) const
{
    if (offset >= file.size)
        return 0;
    // The length is cut to what remains before it is added, so a huge length cannot overflow.
    const std::uint64_t end = offset + std::min<std::uint64_t>(length, file.size - offset);
    const std::uint64_t tail_start = static_cast<std::uint64_t>(file.blocks.size()) * block_size_;
    // Reading 10000 bytes at 260000 from the 300000-byte file above takes 2144 bytes at 128928 in
    // block 1, then 7856 bytes from the start of the tail.
    for (std::uint64_t at = offset; at < end;) {
        const std::uint64_t index = at / block_size_;
        std::size_t within, chunk;
        if (index < file.blocks.size()) {
            within = static_cast<std::size_t>(at % block_size_);
            chunk = static_cast<std::size_t>(std::min<std::uint64_t>(block_size_ - within, end - at));
            const StoredBlock& stored = file.blocks[index];
            // A hole has nothing stored, and decode would refuse its zero size.
            if (stored.size_word == 0) {
                std::memset(out, 0, chunk);
            } else {
                auto got = block(stored, within + chunk, keep);
                if (!got)
                    return std::unexpected(got.error());
                std::memcpy(out, (*got)->data() + within, chunk);
            }
        } else {
            if (!file.has_tail)
                return damaged();
            within = static_cast<std::size_t>(file.tail_offset + (at - tail_start));
            chunk = static_cast<std::size_t>(end - at);
            // The fragment block is shared by many small files: always kept.
            auto got = block(file.tail, within + chunk, Keep::Yes);
            if (!got)
                return std::unexpected(got.error());
            std::memcpy(out, (*got)->data() + within, chunk);
        }
        out += chunk;
        at += chunk;
    }
    return static_cast<std::size_t>(end - offset);
}

}  // namespace appimage
