/*
 * Recognises gzip data by its first bytes, and walks a compressed tar held in memory to the
 * AppImage entry, where it lends the open reader to the caller's callback. The result says only
 * how the walk ended, so a callback that fails has to report that itself.
 */
#include "update/appimage_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "update/install_appimage.h"

namespace update {
namespace {

constexpr std::uint8_t gzip_signature[] = {0x1F, 0x8B, 0x08};

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

bool is_gzip(std::span<const std::uint8_t> bytes)
{
    // The size is compared first, so a shorter input is never read past its end.
    return bytes.size() >= sizeof gzip_signature &&
           std::equal(std::begin(gzip_signature), std::end(gzip_signature), bytes.begin());
}

ArchiveWalk take_appimage_entry(std::span<const std::uint8_t> bytes, const TakeEntry& take)
{
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader)
        return ArchiveWalk::OutOfMemory;
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return ArchiveWalk::NoEntry;

    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        // A warning still leaves a usable header. The end of the archive and real errors both end
        // the walk here.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return ArchiveWalk::NoEntry;
        const char* name = archive_entry_pathname(entry);
        // Only a file can become the AppImage: a directory, link or device
        // entry with that name is passed over like any other entry.
        if (name == nullptr || !has_appimage_extension(name) || archive_entry_filetype(entry) != AE_IFREG ||
            archive_entry_hardlink(entry) != nullptr)
            continue;
        // The reader is freed on return, so the callback must not keep either pointer.
        take(reader.get(), entry);
        return ArchiveWalk::Taken;
    }
}

}  // namespace update
