// The AppImage file this process was started from, and its SquashFS image.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "packaging/appimage/error.h"

struct sqfs;

namespace appimage {

struct Image {
    int fd = -1;                    // the very file this process runs, kept open for its lifetime
    std::string path;               // its absolute path, for "APPIMAGE"
    std::uint64_t offset = 0;       // where the SquashFS image starts
    std::uint64_t size = 0;         // of the whole file
    std::uint64_t image_bytes = 0;  // the SquashFS image's own length, from its superblock
};

// Opens /proc/self/exe rather than argv[0], so that a file replaced by an update
// between exec and here cannot be mistaken for the one running.
Result<Image> open_self();

// Checks the superblock against the file: magic, version, compression this
// runtime can read, and that the image is not cut short.
Result<> check_image(const Image& image);

// An opened SquashFS file system over the image; closed by the destructor.
class Squashfs {
public:
    static Result<Squashfs> open(const Image& image);
    Squashfs(Squashfs&&) noexcept;
    Squashfs& operator=(Squashfs&&) = delete;
    ~Squashfs();
    sqfs* get() const { return fs_.get(); }

private:
    explicit Squashfs(std::unique_ptr<sqfs> fs);
    std::unique_ptr<sqfs> fs_;
};

}  // namespace appimage
