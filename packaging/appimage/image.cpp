#include "packaging/appimage/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "packaging/appimage/elf.h"
#include "packaging/appimage/squashfs.h"

namespace appimage {

namespace {

constexpr std::uint32_t squashfs_magic = 0x73717368;  // "hsqs"
constexpr std::uint16_t supported_major = 4;

const char* compression_name(unsigned id)
{
    switch (id) {
    case ZLIB_COMPRESSION: return "gzip";
    case 2: return "lzma";
    case 3: return "lzo";
    case 4: return "xz";
    case 5: return "lz4";
    case ZSTD_COMPRESSION: return "zstd";
    default: return "an unknown method";
    }
}

}  // namespace

Result<Image> open_self()
{
    Image image;
    image.fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (image.fd < 0)
        return fail_errno("cannot open", "/proc/self/exe");
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return fail_errno("cannot resolve", "/proc/self/exe");
    image.path.assign(path, static_cast<std::size_t>(length));

    struct stat st;
    if (fstat(image.fd, &st) != 0)
        return fail_errno("cannot stat", image.path);
    image.size = static_cast<std::uint64_t>(st.st_size);
    auto end = elf_end(image.fd);
    if (!end)
        return fail(image.path + ": " + end.error().text);
    image.offset = *end;
    return image;
}

Result<> check_image(const Image& image)
{
    const std::string where = image.path + ": ";
    squashfs_super_block super;
    if (image.size < image.offset + sizeof super)
        return fail(where + "the AppImage is truncated: no SquashFS image follows the runtime at offset " +
                    std::to_string(image.offset));
    if (pread(image.fd, &super, sizeof super, static_cast<off_t>(image.offset)) != sizeof super)
        return fail_errno("cannot read", image.path);
    if (super.s_magic != squashfs_magic)
        return fail(where + "the AppImage is damaged: no SquashFS image at offset " + std::to_string(image.offset));
    if (super.s_major != supported_major)
        return fail(where + "the AppImage is damaged: SquashFS version " + std::to_string(super.s_major) + "." +
                    std::to_string(super.s_minor) + " is not 4.x");
    const std::uint64_t available = image.size - image.offset;
    if (super.bytes_used > available)
        return fail(where + "the AppImage is truncated: its SquashFS image needs " + std::to_string(super.bytes_used) +
                    " bytes, " + std::to_string(available) + " are there");
    if (super.compression != ZSTD_COMPRESSION && super.compression != ZLIB_COMPRESSION)
        return fail(where + "the image is compressed with " + compression_name(super.compression) +
                    ", this runtime reads only zstd and gzip");
    return {};
}

Result<Squashfs> Squashfs::open(const Image& image)
{
    auto fs = std::make_unique<sqfs>();
    std::memset(fs.get(), 0, sizeof(sqfs));
    if (sqfs_init(fs.get(), image.fd, static_cast<std::size_t>(image.offset)) != SQFS_OK)
        return fail(image.path + ": the AppImage is damaged: its SquashFS tables are unreadable");
    sqfs_inode root;
    if (sqfs_inode_get(fs.get(), &root, sqfs_inode_root(fs.get())) != SQFS_OK ||
        !S_ISDIR(sqfs_mode(root.base.inode_type))) {
        sqfs_destroy(fs.get());
        return fail(image.path + ": the AppImage is damaged: its root directory is unreadable");
    }
    return Squashfs(std::move(fs));
}

Squashfs::Squashfs(std::unique_ptr<sqfs> fs) : fs_(std::move(fs)) {}
Squashfs::Squashfs(Squashfs&& other) noexcept = default;
Squashfs::~Squashfs()
{
    if (fs_)
        sqfs_destroy(fs_.get());
}

}  // namespace appimage
