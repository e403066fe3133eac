/*
 * Tests a package's bytes against the form that its platform key calls for. Gzip data is searched
 * as a tar for an AppImage entry, other data is tested as an AppImage directly, and the Debian and
 * RPM tests come from the update code. The ending of the key then picks which result counts.
 */
#include "packaging/release/package_form.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "update/appimage_form.h"
#include "update/install.h"

namespace release {
namespace {

constexpr std::uint8_t gzip_signature[] = {0x1F, 0x8B, 0x08};

bool is_gzip(std::span<const std::uint8_t> bytes)
{
    // The length is tested first, since std::equal reads three bytes from the package whatever its
    // size.
    return bytes.size() >= sizeof gzip_signature &&
           std::equal(std::begin(gzip_signature), std::end(gzip_signature), bytes.begin());
}

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The entry the AppImage installer would unpack, read only as far as the form
// test asks: its ELF headers and the SquashFS superblock after them, which lie
// in the first few MiB whatever the entry's size.
bool archive_holds_appimage(std::span<const std::uint8_t> bytes)
{
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader)
        return false;
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return false;
    // Entries that do not qualify are passed over; asking for the next header skips their data.
    // The first regular file with an AppImage name, hard links excluded, decides the answer, and
    // later entries are not tried.
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        // A warning still yields a usable entry. The end of the archive and real errors both mean
        // that no AppImage was found.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return false;
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr || !update::has_appimage_extension(name) || archive_entry_filetype(entry) != AE_IFREG ||
            archive_entry_hardlink(entry) != nullptr)
            continue;

        std::vector<std::uint8_t> head;
        bool ended = false;
        // Archive data can only be read forwards, so what has been unpacked stays in `head` and a
        // request for an earlier offset is served from there. Reading stops once the requested
        // range is covered; a range past the end of the data gives false.
        auto read_at = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
            while (!ended && head.size() < offset + out.size()) {
                std::uint8_t block[64 * 1024];
                la_ssize_t n = archive_read_data(reader.get(), block, sizeof block);
                if (n <= 0)
                    ended = true;
                else
                    head.insert(head.end(), block, block + n);
            }
            if (head.size() < offset + out.size())
                return false;
            std::memcpy(out.data(), head.data() + offset, out.size());
            return true;
        };
        const la_int64_t size = archive_entry_size(entry);
        return size > 0 && update::has_appimage_form(static_cast<std::uint64_t>(size), read_at);
    }
}

bool is_appimage_package(std::span<const std::uint8_t> package)
{
    return is_gzip(package) ? archive_holds_appimage(package) : update::is_appimage(package);
}

}  // namespace

std::optional<std::string> package_form_mismatch(std::string_view platform_key, std::span<const std::uint8_t> package)
{
    const bool appimage = is_appimage_package(package);
    const bool deb = update::is_valid_system_package(update::PackageType::Debian, package);
    const bool rpm = update::is_valid_system_package(update::PackageType::Rpm, package);
    if (platform_key.ends_with("-appimage"))
        return appimage ? std::nullopt : std::optional<std::string>("an AppImage or a gzip tar holding one");
    if (platform_key.ends_with("-deb"))
        return deb ? std::nullopt : std::optional<std::string>("a Debian package (\"!<arch>\\ndebian-binary\")");
    if (platform_key.ends_with("-rpm"))
        return rpm ? std::nullopt : std::optional<std::string>("an RPM package (the RPM lead ED AB EE DB)");
    // Reached by a key without a package suffix, such as `linux-x86_64`, for which one matching
    // form is enough.
    return appimage || deb || rpm
               ? std::nullopt
               : std::optional<std::string>("an AppImage, a gzip tar holding one, a Debian or an RPM package");
}

}  // namespace release
