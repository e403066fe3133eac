/*
 * Two AppImages held in memory are compared file by file, and the regular files that exist in both
 * with different content are handed to the delta encoder. Each image is copied into a memory file,
 * because the SquashFS library reads through a descriptor, and is then checked and opened. One
 * walk over the new image drives the work: it looks up each path in the old image, reads both
 * versions and keeps the pairs that differ. Damage in either image is an error, while images that
 * cannot be patched against each other give an empty section.
 */
#include "packaging/release/file_delta_source.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "packaging/appimage/elf.h"
#include "packaging/appimage/image.h"
#include "packaging/appimage/reader.h"
// Last: the library's config.h redefines feature macros.
#include "packaging/appimage/squashfs.h"

namespace release {
namespace {

using Failure = std::unexpected<std::string>;

// No file of ours comes near this; it bounds what a damaged image can cost.
constexpr std::uint64_t max_file_bytes = std::uint64_t{512} << 20;

// An AppImage's bytes behind a descriptor, as the library reads, and its
// opened file system.
struct OpenedImage {
    // Members are destroyed in reverse order, so the file system goes before the image it was
    // opened from and the descriptor goes last. The image holds only the descriptor's number; this
    // member owns it.
    base::UniqueFd fd;
    appimage::Image image;
    std::optional<appimage::Squashfs> fs;
};

// The result lives on the heap so that the image and descriptor keep their addresses when the
// pointer is handed to the caller. `shown` is the name that error messages use, as there is no
// path on disk.
std::expected<std::unique_ptr<OpenedImage>, std::string> open_image(std::span<const std::uint8_t> bytes,
                                                                    const std::string& shown)
{
    auto opened = std::make_unique<OpenedImage>();
    opened->fd = base::UniqueFd(::memfd_create("tallyvox-release-delta", MFD_CLOEXEC));
    if (!opened->fd)
        return Failure(base::errno_text("cannot make a memory file to read " + shown, errno));
    // A write may take fewer bytes than it was offered, so the loop goes on from what was taken.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(opened->fd.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return Failure(base::errno_text("cannot make a memory file to read " + shown, errno));
        done += static_cast<std::size_t>(n);
    }
    auto end = appimage::elf_end(opened->fd.get());
    if (!end)
        return Failure(shown + ": its runtime cannot be read: " + end.error().text);
    // The file system starts where the ELF runtime ends, so that end becomes the image's offset.
    opened->image = {.fd = opened->fd.get(), .path = shown, .offset = *end, .size = bytes.size(), .image_bytes = 0};
    if (auto checked = appimage::check_image(opened->image); !checked)
        return Failure(shown + ": " + checked.error().text);
    auto fs = appimage::Squashfs::open(opened->image);
    if (!fs)
        return Failure(shown + ": " + fs.error().text);
    opened->fs.emplace(std::move(*fs));
    return opened;
}

struct FileRead {
    appimage::FileLayout layout;
    std::vector<std::uint8_t> content;
};

std::expected<FileRead, std::string> read_file(const OpenedImage& opened, sqfs_inode& inode, const std::string& path)
{
    auto layout = appimage::file_layout(opened.fs->get(), inode);
    if (!layout)
        return Failure(opened.image.path + ": " + path + ": " + layout.error().text);
    // The size comes from the image itself, so it is checked before the resize below allocates
    // that much.
    if (layout->size > max_file_bytes)
        return Failure(opened.image.path + ": " + path + " is larger than any file of ours");
    appimage::BlockCache cache(8 << 20);
    appimage::DataReader reader(opened.fs->get(), cache);
    FileRead file{.layout = std::move(*layout), .content = {}};
    file.content.resize(static_cast<std::size_t>(file.layout.size));
    auto read = reader.read(file.layout, 0, file.content.size(), reinterpret_cast<char*>(file.content.data()),
                            appimage::Keep::No);
    if (!read || *read != file.content.size())
        return Failure(opened.image.path + ": " + path + " cannot be read: the AppImage is damaged");
    return file;
}

// A layout counts positions from the start of the file system, but the delta needs them from the
// start of the package. With the file system at offset 200000, a block at 96 is reported at
// 200096.
std::vector<update::DeltaReferenceBlock> package_blocks(const OpenedImage& opened, const appimage::FileLayout& layout)
{
    std::vector<update::DeltaReferenceBlock> blocks;
    for (const appimage::StoredBlock& block : layout.blocks)
        blocks.push_back({.position = opened.image.offset + block.position, .size_word = block.size_word});
    return blocks;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> file_delta_section(std::span<const std::uint8_t> package,
                                                                         std::span<const std::uint8_t> previous,
                                                                         update::FileDeltaReport* report)
{
    auto now = open_image(package, "the package");
    if (!now)
        return Failure(std::move(now.error()));
    auto before = open_image(previous, "the previous package");
    if (!before)
        return Failure(std::move(before.error()));
    sqfs* fs = (*now)->fs->get();
    sqfs* old_fs = (*before)->fs->get();
    const std::uint32_t block_size = fs->sb.block_size;
    // Not an error: the caller gets an empty section. One range check covers both images, since
    // their block sizes are already known to be equal.
    if (fs->sb.compression != ZSTD_COMPRESSION || old_fs->sb.compression != ZSTD_COMPRESSION ||
        old_fs->sb.block_size != block_size || block_size < update::min_delta_block_size ||
        block_size > update::max_delta_block_size)
        return std::vector<std::uint8_t>{};

    // Both contents of every changed file are held until the section is
    // written: the patches are made from them.
    std::vector<FileRead> olds, news;
    std::vector<std::string> paths;
    sqfs_traverse walk;
    if (sqfs_traverse_open(&walk, fs, sqfs_inode_root(fs)) != SQFS_OK)
        return Failure("the package's directories cannot be read: the AppImage is damaged");
    // Declared only after the walk was opened, so each return below closes it exactly once.
    struct Closer {
        sqfs_traverse* walk;
        ~Closer() { sqfs_traverse_close(walk); }
    } closer{&walk};
    sqfs_err error = SQFS_OK;
    // The loop ends the same way at the end of the tree and on a failure. Only `error` tells them
    // apart, which is why it is tested after the loop.
    while (sqfs_traverse_next(&walk, &error)) {
        if (walk.dir_end || !S_ISREG(sqfs_dentry_mode(&walk.entry)))
            continue;
        const std::string path = walk.path;
        sqfs_inode inode, old_inode;
        bool found = false;
        if (sqfs_inode_get(fs, &inode, sqfs_dentry_inode(&walk.entry)) != SQFS_OK)
            return Failure("the package's " + path + " cannot be read: the AppImage is damaged");
        // The lookup starts at the inode it is given and overwrites it with what it finds, so the
        // old root must be fetched again for each path.
        if (sqfs_inode_get(old_fs, &old_inode, sqfs_inode_root(old_fs)) != SQFS_OK ||
            sqfs_lookup_path(old_fs, &old_inode, path.c_str(), &found) != SQFS_OK)
            return Failure("the previous package's directories cannot be read: the AppImage is damaged");
        if (!found || !S_ISREG(sqfs_mode(old_inode.base.inode_type)))
            continue;
        auto file = read_file(**now, inode, path);
        if (!file)
            return Failure(std::move(file.error()));
        // A file without a block of its own lies in a shared fragment, which
        // no patch of one file rebuilds.
        if (file->layout.blocks.empty())
            continue;
        auto old_file = read_file(**before, old_inode, path);
        if (!old_file)
            return Failure(std::move(old_file.error()));
        // The whole contents are compared before the old one is cut below. With blocks of 131072
        // bytes, an old file of 300000 bytes with two blocks and a tail is cut to 262144, and
        // would then differ even from an identical new file.
        if (old_file->content == file->content || old_file->layout.blocks.empty())
            continue;
        // The reference is what the old file's own blocks hold, without a
        // tail in a fragment.
        old_file->content.resize(std::min<std::size_t>(
            old_file->content.size(), old_file->layout.blocks.size() * static_cast<std::size_t>(block_size)));
        // Both vectors grow together: the same index means the same path in the loop that builds
        // `changed`.
        news.push_back(std::move(*file));
        olds.push_back(std::move(*old_file));
        paths.push_back(path);
    }
    if (error != SQFS_OK)
        return Failure("the package's directories cannot be read: the AppImage is damaged");

    std::vector<update::ChangedFile> changed;
    for (std::size_t i = 0; i < news.size(); ++i)
        changed.push_back({.reference = olds[i].content,
                           .reference_blocks = package_blocks(**before, olds[i].layout),
                           .content = news[i].content,
                           .content_blocks = package_blocks(**now, news[i].layout)});
    return update::encode_file_delta(changed, package, previous.size(), appimage_zstd_level, block_size, report);
}

}  // namespace release
