// The extract-and-run cache: one directory per image content under
// <cache>/tallyvox/appimage/, made complete in a temporary directory and renamed
// into place, shared-locked by every instance that runs from it, and pruned of
// other images' entries that nobody holds.
#pragma once

#include <string>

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

    // Removes the entries of other images and leftovers of interrupted
    // extractions, skipping whatever another instance holds.
    void prune_others() const;

private:
    CacheEntry(int fd, std::string base, std::string key);
    int fd_ = -1;  // holds the shared lock
    std::string base_;
    std::string key_;
    std::string path_;
};

// The directory of the entries, <cache>/tallyvox/appimage, made if missing: the
// first of $XDG_CACHE_HOME (when absolute) and ~/.cache that only this user and
// root can change, down from "/".
Result<std::string> cache_base();

// The content key of the image: the 128-bit XXH3 hash of its bytes, as hex. It
// tells images apart, it does not vouch for them: the cache is the user's own.
Result<std::string> image_key(const Image& image);

}  // namespace appimage
