// The extract-and-run cache: one directory per image content under
// <cache>/tallyvox/appimage/, extracted into a temporary directory and renamed
// into place, shared-locked by every instance that runs from it, and pruned of
// other images' entries that nobody holds.
//
// A fresh entry is run at once and made durable meanwhile (every file and
// directory flushed, then a mark file written at its root); only a marked
// entry counts as complete. One that is not marked and that nobody holds may
// come from before a power cut, with files the disk never got: it is removed
// and extracted again. One that a running instance holds was written since
// the last boot, so flushing it is as good as extracting it anew.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "packaging/appimage/error.h"
#include "packaging/appimage/image.h"

namespace appimage {

class CacheEntry {
public:
    // Finds or makes the entry of this image and locks it for this process and,
    // through the inherited descriptor, for AppRun and whatever it starts.
    static Result<CacheEntry> acquire(const Image& image);

    CacheEntry(CacheEntry&& other) noexcept;
    CacheEntry& operator=(CacheEntry&&) = delete;
    ~CacheEntry();

    const std::string& path() const { return path_; }
    // The descriptor that holds the shared lock, for AppRun to inherit.
    int lock_fd() const { return fd_; }

    // Whether the entry is marked durable; a fresh extraction is not yet.
    bool complete() const { return complete_; }

    // Makes a fresh entry durable on a thread of its own, at low priority,
    // once AppRun has had a moment to start from it (the flushes would
    // otherwise compete with the start's own writes for the disk's journal);
    // wait_durable() starts it at once if it has not begun and waits for it
    // (the runtime does before it ends). Nothing to do for a complete entry.
    void make_durable_in_background();
    void wait_durable();

    // Removes the entries of other images and leftovers of interrupted
    // extractions, skipping whatever another instance holds.
    void prune_others() const;

private:
    CacheEntry(int fd, std::string base, std::string key, bool complete, std::string identity);
    int fd_ = -1;  // holds the shared lock
    std::string base_;
    std::string key_;
    std::string path_;
    bool complete_ = false;
    std::string identity_;
    struct Go {
        std::mutex mutex;
        std::condition_variable changed;
        bool now = false;
    };
    std::shared_ptr<Go> go_;
    std::thread durable_;
};

// The mark at the root of a complete entry; an image may not hold this name
// at its root. It holds the identity of the image file it was made from.
inline constexpr const char* complete_mark = ".tallyvox-complete";

// Flushes the entry behind `fd` (the tree, the name it has in `base`), then
// writes `identity` into the mark and flushes it. Whatever the point at which
// this is stopped, the mark is never on disk before the tree is.
Result<> make_durable(int fd, const std::string& base, const std::string& shown, const std::string& identity);

// What tells the image file apart without reading it: device, inode, size and
// the modification and change times to the nanosecond. Writing to the file
// changes its change time, which nobody sets at will; replacing it changes
// the inode. A start whose image has the identity a complete entry's mark
// holds takes that entry's key instead of hashing the whole image again.
std::string image_identity(const Image& image);

// The directory of the entries, <cache>/tallyvox/appimage, made if missing: the
// first of $XDG_CACHE_HOME (when absolute) and ~/.cache that only this user and
// root can change, down from "/".
Result<std::string> cache_base();

// The content key of the image: the 128-bit XXH3 hash of its bytes, as hex. It
// tells images apart, it does not vouch for them: the cache is the user's own.
Result<std::string> image_key(const Image& image);

}  // namespace appimage
