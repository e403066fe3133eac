// File contents read straight from the image, from any number of threads at
// once: the library's own reader keeps caches without locks, so only the map of
// a file's blocks is made through it (under the caller's lock); the blocks are
// then read with pread and decoded here, through a shared BlockCache.
#pragma once

#include <cstdint>
#include <vector>

#include "packaging/appimage/block_cache.h"
#include "packaging/appimage/error.h"

struct sqfs;
struct sqfs_inode;

namespace appimage {

// A block as the image stores it: where, and its size word (the stored size,
// with bit 24 set when it is not compressed; 0 for a hole).
struct StoredBlock {
    std::uint64_t position = 0;
    std::uint32_t size_word = 0;
};

struct FileLayout {
    std::uint64_t size = 0;
    std::vector<StoredBlock> blocks;  // the file's full blocks and any last partial one
    bool has_tail = false;            // the last bytes lie in a fragment block
    StoredBlock tail;
    std::uint32_t tail_offset = 0;
};

// Reads the block list and fragment entry of a regular file through the
// library; not thread-safe, like everything that goes through `fs`.
Result<FileLayout> file_layout(sqfs* fs, sqfs_inode& inode);

enum class Keep { Yes, No };

class DataReader {
public:
    // `fs` only for the image's geometry (offset, block size, compression, length).
    DataReader(const sqfs* fs, BlockCache& cache);

    std::uint32_t block_size() const { return block_size_; }

    // Copies the file's bytes in [offset, offset + length) into `out`; returns how
    // many there were (fewer at the end of the file).
    Result<std::size_t> read(const FileLayout& file, std::uint64_t offset, std::size_t length, char* out,
                             Keep keep = Keep::Yes) const;

    // The decoded block, of at least `needed` bytes; never called for a hole.
    Result<BlockCache::Block> block(const StoredBlock& stored, std::size_t needed, Keep keep) const;

private:
    Result<std::vector<char>> decode(const StoredBlock& stored) const;

    int fd_;
    std::uint64_t offset_;
    std::uint64_t image_bytes_;
    std::uint32_t block_size_;
    unsigned compression_;
    BlockCache& cache_;
};

}  // namespace appimage
