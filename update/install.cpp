/*
 * Hands a package to the AppImage, Debian or RPM installer according to the kind of the running
 * installation, giving each the same candidate temporary locations.
 */
#include "update/install.h"

namespace update {

Result<void> install_package(const OfferedUpdate& update, std::span<const std::uint8_t> bytes)
{
    return install_package(update, bytes, InstallOptions{});
}

Result<void> install_package(const OfferedUpdate& update, std::span<const std::uint8_t> bytes,
                             const InstallOptions& options)
{
    const Installation& installation = update.installation;
    std::vector<std::filesystem::path> locations = temp_locations(temp_location_sources(installation.path));
    switch (config::installs_as(installation.kind)) {
    case config::PackagingKind::Deb: return install_system_package(PackageType::Debian, bytes, locations, options);
    case config::PackagingKind::Rpm: return install_system_package(PackageType::Rpm, bytes, locations, options);
    // Every kind other than Deb and Rpm ends here, so a kind added later is treated as an
    // AppImage.
    default: return install_appimage(installation.path, bytes, locations, options);
    }
}

}  // namespace update
