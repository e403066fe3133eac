// The packaging marker: 27 bytes in the executable's read-only data that say
// which kind of package this executable was shipped in. The packaging step
// rewrites the last three bytes in place, so the value is only known at run time.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace config {

// The marker is this prefix followed by three capital letters ("APP" in a plain
// build). A tool that rewrites it should look for the prefix followed by three
// capital letters: the executable holds exactly one such sequence (the prefix
// text kept for comparison is followed by a NUL byte).
inline constexpr std::string_view packaging_marker_prefix = "TALLYVOX_PACKAGE_FORMAT_";
inline constexpr std::size_t packaging_marker_size = 27;
static_assert(packaging_marker_prefix.size() == 24);

// The three-letter codes after the prefix.
inline constexpr std::string_view packaging_code_deb = "DEB";
inline constexpr std::string_view packaging_code_rpm = "RPM";
inline constexpr std::string_view packaging_code_appimage = "APP";
inline constexpr std::string_view packaging_code_msi = "MSI";
inline constexpr std::string_view packaging_code_nsis = "NSS";

enum class PackagingKind { Deb, Rpm, AppImage, Msi, Nsis, Unknown };

using PackagingMarker = std::array<char, packaging_marker_size>;

// The marker bytes as they are in the running executable.
PackagingMarker packaging_marker();

// For code that a module brings into the executable (the update module): the
// module holds its own copy of the marker, as built, which the packaging step
// never rewrites. Once the executable's marker is handed over here,
// packaging_marker() answers with it.
void adopt_packaging_marker(const PackagingMarker& marker);

// Decodes marker bytes: all 27 must match one of the known values.
PackagingKind packaging_kind_of(std::span<const char, packaging_marker_size> marker);

// The kind of the running executable.
PackagingKind packaging_kind();

// How an installation of `kind` is updated: Deb and Rpm through the package
// manager, every other kind (an unknown marker included) by replacing the
// AppImage file in place. The installer, the chunk download, the check of
// whether the installation can be replaced and a signature's binding all
// decide by this one answer, so that they never disagree.
PackagingKind installs_as(PackagingKind kind);

// The installer kind, which is also the platform-key suffix ("appimage"); none
// for an unknown marker.
std::optional<std::string_view> installer_kind(PackagingKind kind);

// The text that stands for the kind in endpoint URLs ("unknown" for none).
std::string_view bundle_type(PackagingKind kind);

}  // namespace config
