/*
 * Locates the running executable, takes the end of its ELF part as the start of the SquashFS image
 * behind it, and opens a reader on that image. The descriptor, size and offset gathered first
 * serve both the form check and the reader, so neither opens the path again. Failures come back as
 * a Result whose text names the file.
 */
#include "packaging/appimage/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "base/appimage_form.h"
#include "packaging/appimage/elf.h"
#include "packaging/appimage/squashfs.h"

namespace appimage {

Result<Image> open_self()
{
    Image image;
    image.fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (image.fd < 0)
        return fail_errno("cannot open", "/proc/self/exe");
    char path[PATH_MAX];
    // readlink writes no terminating null, so the returned length alone bounds the string built
    // from the buffer.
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
    // Offsets count from the start of the file: with an ELF end of 1000, the image's first byte is
    // byte 1000.
    image.offset = *end;
    return image;
}

Result<> check_image(const Image& image)
{
    // The one definition of the form, which the updater and the release tool
    // apply before an image ever gets here.
    auto used = base::appimage_squashfs_bytes(image.size, image.offset, base::read_at_file(image.fd));
    if (!used)
        return fail(image.path + ": " + used.error());
    return {};
}

Result<Squashfs> Squashfs::open(const Image& image)
{
    // The reader follows the superblock's table offsets without checking them.
    if (auto tables = base::appimage_squashfs_tables(image.size, image.offset, base::read_at_file(image.fd)); !tables)
        return fail(image.path + ": " + tables.error());
    auto fs = std::make_unique<sqfs>();
    std::memset(fs.get(), 0, sizeof(sqfs));
    if (sqfs_init(fs.get(), image.fd, static_cast<std::size_t>(image.offset)) != SQFS_OK)
        return fail(image.path + ": the AppImage is damaged: its SquashFS tables are unreadable");
    sqfs_inode root;
    if (sqfs_inode_get(fs.get(), &root, sqfs_inode_root(fs.get())) != SQFS_OK ||
        !S_ISDIR(sqfs_mode(root.base.inode_type))) {
        // No Squashfs owns the reader yet and the unique_ptr would free only the struct, so what
        // sqfs_init set up is released by hand.
        sqfs_destroy(fs.get());
        return fail(image.path + ": the AppImage is damaged: its root directory is unreadable");
    }
    return Squashfs(std::move(fs));
}

Squashfs::Squashfs(std::unique_ptr<sqfs> fs) : fs_(std::move(fs)) {}
Squashfs::Squashfs(Squashfs&& other) noexcept = default;
Squashfs::~Squashfs()
{
    // Null after a move, so the reader is destroyed once, by its last owner.
    if (fs_)
        sqfs_destroy(fs_.get());
}

}  // namespace appimage
