// Decompressed data blocks of the image, shared by every thread that reads
// files: each block is decoded once however many threads want it at the same
// moment, and the whole stays within a byte budget, least recently used first
// out.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "packaging/appimage/error.h"

namespace appimage {

class BlockCache {
public:
    using Block = std::shared_ptr<const std::vector<char>>;
    using Loader = std::function<Result<std::vector<char>>()>;

    explicit BlockCache(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

    // The block stored under `key` (its position in the image). The first
    // caller runs `load`; others asking meanwhile wait for its result. A
    // failed load is not kept, so that the error is reported to each reader.
    Result<Block> get(std::uint64_t key, const Loader& load);

    std::size_t bytes() const;

private:
    struct Slot {
        std::shared_future<Result<Block>> value;
        bool loaded = false;  // until then, waiters hold `value` and it is never evicted
        std::size_t bytes = 0;
        std::list<std::uint64_t>::iterator age;
    };
    void evict_locked();

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Slot> slots_;
    std::list<std::uint64_t> ages_;  // most recently used first
    std::size_t bytes_ = 0;
};

}  // namespace appimage
