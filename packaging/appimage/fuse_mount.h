// The image mounted read-only through FUSE by a child process that serves it
// until it is told to stop, then unmounts and removes the mount point.
#pragma once

#include <sys/types.h>

#include <string>

#include "packaging/appimage/error.h"
#include "packaging/appimage/image.h"

namespace appimage {

// The start profile: the file at the image's root that lists, one range a
// line, the bytes of its files that a start reads, in the order to read them
// ahead. Made at build time (see start_profile.h); an image without one, or
// with one that cannot be read, is read ahead whole as before.
inline constexpr const char* start_profile_name = ".start-profile";

enum class Serving {
    Start,      // reads ahead what the start profile lists, or the whole image
    Recording,  // no read-ahead at all, nor the kernel's: the page cache then
                // holds exactly the pages that were read
};

class FuseMount {
public:
    // Fails (without printing) when FUSE cannot be used here, so that the caller
    // can fall back to extraction.
    static Result<FuseMount> mount(const Image& image, Serving serving = Serving::Start);

    FuseMount(FuseMount&& other) noexcept;
    FuseMount& operator=(FuseMount&&) = delete;
    ~FuseMount();

    const std::string& mount_point() const { return mount_point_; }

    // Stops the server, which unmounts; returns once the mount point is gone.
    void unmount();

private:
    FuseMount(pid_t server, std::string mount_point);
    pid_t server_ = -1;
    std::string mount_point_;
};

}  // namespace appimage
