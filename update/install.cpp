#include "update/install.h"

namespace update {

InstallMethod install_method(std::span<const char, config::packaging_marker_size> marker)
{
    switch (config::packaging_kind_of(marker)) {
    case config::PackagingKind::Deb: return InstallMethod::DebianPackage;
    case config::PackagingKind::Rpm: return InstallMethod::RpmPackage;
    default: return InstallMethod::AppImage;
    }
}

Result<void> install_package(const OfferedUpdate& update, std::span<const std::uint8_t> bytes)
{
    return install_package(update, bytes, InstallOptions{});
}

Result<void> install_package(const OfferedUpdate& update, std::span<const std::uint8_t> bytes,
                             const InstallOptions& options)
{
    config::PackagingMarker marker = options.marker.value_or(config::packaging_marker());
    std::vector<std::filesystem::path> locations = temp_locations(temp_location_sources(update.installation_path));

    switch (install_method(marker)) {
    case InstallMethod::DebianPackage: return install_system_package(PackageType::Debian, bytes, locations, options);
    case InstallMethod::RpmPackage: return install_system_package(PackageType::Rpm, bytes, locations, options);
    case InstallMethod::AppImage: break;
    }
    return install_appimage(update.installation_path, bytes, locations, options);
}

}  // namespace update
