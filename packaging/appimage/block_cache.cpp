/*
 * Serves decoded blocks to concurrent readers, with one mutex over the slots, the age list and the
 * byte total. A miss publishes a future before decoding unlocked, so later callers for that key
 * wait on it.
 */
#include "packaging/appimage/block_cache.h"

namespace appimage {

Result<BlockCache::Block> BlockCache::get(std::uint64_t key, const Loader& load)
{
    std::unique_lock lock(mutex_);
    if (auto found = slots_.find(key); found != slots_.end()) {
        ages_.splice(ages_.begin(), ages_, found->second.age);
        auto value = found->second.value;
        // Waited for outside the lock: the first caller may be decoding still.
        lock.unlock();
        return value.get();
    }
    std::promise<Result<Block>> promise;
    ages_.push_front(key);
    slots_.emplace(key, Slot{.value = promise.get_future().share(), .age = ages_.begin()});
    lock.unlock();

    Result<Block> result = [&]() -> Result<Block> {
        auto loaded = load();
        if (!loaded)
            return std::unexpected(loaded.error());
        return std::make_shared<const std::vector<char>>(std::move(*loaded));
    }();
    promise.set_value(result);

    // The slot is still ours: eviction passes over slots being loaded.
    lock.lock();
    auto slot = slots_.find(key);
    if (!result) {
        ages_.erase(slot->second.age);
        slots_.erase(slot);
    } else {
        slot->second.loaded = true;
        slot->second.bytes = (*result)->size();
        bytes_ += slot->second.bytes;
        // A block larger than the whole capacity is dropped again here; `result` still keeps it
        // alive for the caller.
        evict_locked();
    }
    return result;
}

// Needs `mutex_` held. With a capacity of 100 and loaded blocks of 60 (older) and 50, the 60 goes
// and the 50 stays.
void BlockCache::evict_locked()
{
    for (auto age = ages_.end(); bytes_ > capacity_ && age != ages_.begin();) {
        --age;
        auto slot = slots_.find(*age);
        if (!slot->second.loaded)
            continue;
        bytes_ -= slot->second.bytes;
        slots_.erase(slot);
        // Yields the older neighbour or the end, so the next decrement lands on the next newer
        // key.
        age = ages_.erase(age);
    }
}

std::size_t BlockCache::bytes() const
{
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace appimage
