// Installing a verified update package over the running installation: an
// AppImage file replaced in place, or a .deb/.rpm handed to the package manager
// through a program that raises privileges. Which one is decided by the
// packaging marker of the executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/marker.h"
#include "update/update.h"

namespace update {

enum class InstallLogLevel { Debug, Warning };

struct InstallOptions {
    // The marker to select by; the running executable's own marker when unset.
    std::optional<config::PackagingMarker> marker;
    // Receives the installer's debug and warning records. The shell installs no
    // sink, so by default they go nowhere. No record ever carries a password.
    std::function<void(InstallLogLevel, std::string_view)> log;
    // Told the path of the temporary directory once one has been chosen.
    std::function<void(const std::filesystem::path&)> on_temp_directory;
};

// Installs the package over `update.installation_path` (AppImage) or through
// dpkg/rpm. Blocks until done, including the time spent in a password dialog.
Result<void> install_package(const OfferedUpdate& update, std::span<const std::uint8_t> bytes);
Result<void> install_package(const OfferedUpdate& update, std::span<const std::uint8_t> bytes,
                             const InstallOptions& options);

enum class InstallMethod { DebianPackage, RpmPackage, AppImage };

// Every marker other than the exact Debian and RPM values means AppImage.
InstallMethod install_method(std::span<const char, config::packaging_marker_size> marker);

// Where temporary directories may be made, as read from the environment.
struct TempLocationSources {
    std::optional<std::string> tmpdir;          // "TMPDIR"
    std::optional<std::string> xdg_cache_home;  // "XDG_CACHE_HOME"
    std::optional<std::string> home;            // "HOME", else the password database
    std::filesystem::path installation_path;
};

TempLocationSources temp_location_sources(const std::filesystem::path& installation_path);

// In the order they are tried: the system temporary directory, the user's cache
// directory (left out when no home directory is known), the installation
// path's directory.
std::vector<std::filesystem::path> temp_locations(const TempLocationSources& sources);

// The two installation paths, for callers that have already selected one.
Result<void> install_appimage(const std::filesystem::path& installation_path, std::span<const std::uint8_t> bytes,
                              const std::vector<std::filesystem::path>& locations, const InstallOptions& options);

enum class PackageType { Debian, Rpm };

Result<void> install_system_package(PackageType type, std::span<const std::uint8_t> bytes,
                                    const std::vector<std::filesystem::path>& locations, const InstallOptions& options);

// The validity test of a package type, applied before anything is written.
bool is_valid_system_package(PackageType type, std::span<const std::uint8_t> bytes);

// The password from a dialog's output: decoded as UTF-8 with invalid sequences
// replaced, white space trimmed at both ends. Works in place on `output`.
void password_from_dialog_output(std::string& output);

// Whether an archive entry's path names an AppImage: its file name has the
// extension "AppImage", exact case.
bool has_appimage_extension(std::string_view entry_path);

}  // namespace update
