#include "packaging/release/package_form.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <vector>

#include "update/appimage_archive.h"
#include "update/appimage_form.h"
#include "update/install.h"

namespace release {
namespace {

// The entry the AppImage installer would unpack, read only as far as the form
// test asks: its ELF headers and the SquashFS superblock after them, which lie
// in the first few MiB whatever the entry's size.
bool archive_holds_appimage(std::span<const std::uint8_t> bytes)
{
    bool holds = false;
    update::take_appimage_entry(bytes, [&](archive* reader, archive_entry* entry) {
        std::vector<std::uint8_t> head;
        bool ended = false;
        auto read_at = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
            while (!ended && head.size() < offset + out.size()) {
                std::uint8_t block[64 * 1024];
                la_ssize_t n = archive_read_data(reader, block, sizeof block);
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
        holds = size > 0 && update::has_appimage_form(static_cast<std::uint64_t>(size), read_at);
    });
    return holds;
}

bool is_appimage_package(std::span<const std::uint8_t> package)
{
    return update::is_gzip(package) ? archive_holds_appimage(package) : update::is_appimage(package);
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
    return appimage || deb || rpm
               ? std::nullopt
               : std::optional<std::string>("an AppImage, a gzip tar holding one, a Debian or an RPM package");
}

}  // namespace release
