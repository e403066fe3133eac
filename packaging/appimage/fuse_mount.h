// The image mounted read-only through FUSE by a child process that serves it
// until it is told to stop, then unmounts and removes the mount point.
#pragma once

#include <sys/types.h>

#include <string>

#include "packaging/appimage/error.h"
#include "packaging/appimage/image.h"

namespace appimage {

class FuseMount {
public:
    // Fails (without printing) when FUSE cannot be used here, so that the caller
    // can fall back to extraction.
    static Result<FuseMount> mount(const Image& image);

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
