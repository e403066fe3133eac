/*
 * Decides whether a package's bytes fit the platform key they are to be published under. The bytes
 * are tested for each of the three forms first, and the key's suffix then picks the result that
 * counts; a key with none of the three suffixes takes any form. Gzip input is treated as an
 * archive, and the AppImage test moves to the entry inside it, unpacked only as far as the test
 * asks.
 */
#include "packaging/release/package_form.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <vector>

#include "base/appimage_form.h"
#include "update/appimage_archive.h"
#include "update/install_package_manager.h"

namespace release {
namespace {

// The entry the AppImage installer would unpack, read only as far as the form
// test asks: its ELF headers and the SquashFS superblock after them, which lie
// in the first few MiB whatever the entry's size.
std::expected<void, std::string> archive_holds_appimage(std::span<const std::uint8_t> bytes)
{
    // Stands unless the callback below replaces it, which needs an entry to be handed over.
    std::expected<void, std::string> holds = std::unexpected(std::string("the archive holds no AppImage entry"));
    update::take_appimage_entry(bytes, [&](archive* reader, archive_entry* entry) {
        std::vector<std::uint8_t> head;
        bool ended = false;
        // The form test asks by offset while an archive entry can only be read forwards, so
        // unpacked bytes are kept in head, which grows until it covers the request. Asking for 96
        // bytes at 100000 takes two 64 KiB blocks; a later request that ends below 131072 unpacks
        // nothing more.
        auto read_at = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
            while (!ended && head.size() < offset + out.size()) {
                std::uint8_t block[64 * 1024];
                la_ssize_t n = archive_read_data(reader, block, sizeof block);
                // The end of the entry and a read error both stop the unpacking for good; requests
                // that head already covers still succeed.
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
        // A negative size becomes 0, since the cast would otherwise turn it into an enormous one.
        holds = base::appimage_form(static_cast<std::uint64_t>(std::max<la_int64_t>(size, 0)), read_at);
    });
    return holds;
}

// Nothing when it is one; else why not, in the AppImage runtime's words.
std::expected<void, std::string> appimage_package_form(std::span<const std::uint8_t> package)
{
    return update::is_gzip(package) ? archive_holds_appimage(package) : base::appimage_form(package);
}

}  // namespace

std::optional<std::string> package_form_mismatch(std::string_view platform_key, std::span<const std::uint8_t> package)
{
    const auto appimage_form = appimage_package_form(package);
    const bool appimage = appimage_form.has_value();
    const bool deb = update::is_valid_system_package(update::PackageType::Debian, package);
    const bool rpm = update::is_valid_system_package(update::PackageType::Rpm, package);
    if (platform_key.ends_with("-appimage"))
        return appimage ? std::nullopt
                        : std::optional<std::string>("an AppImage or a gzip tar holding one (" + appimage_form.error() +
                                                     ")");
    if (platform_key.ends_with("-deb"))
        return deb ? std::nullopt : std::optional<std::string>("a Debian package (\"!<arch>\\ndebian-binary\")");
    if (platform_key.ends_with("-rpm"))
        return rpm ? std::nullopt : std::optional<std::string>("an RPM package (the RPM lead ED AB EE DB)");
    return appimage || deb || rpm
               ? std::nullopt
               : std::optional<std::string>("an AppImage, a gzip tar holding one, a Debian or an RPM package");
}

}  // namespace release
