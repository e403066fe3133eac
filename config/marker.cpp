#include "config/marker.h"

#include <algorithm>
#include <mutex>

namespace config {
namespace {

constexpr PackagingMarker make_marker(std::string_view code)
{
    PackagingMarker bytes{};
    std::copy(packaging_marker_prefix.begin(), packaging_marker_prefix.end(), bytes.begin());
    std::copy(code.begin(), code.end(), bytes.begin() + packaging_marker_prefix.size());
    return bytes;
}

// A named object rather than a string literal: literals may share storage with
// other literals (tail merging), and rewriting this one must change nothing else.
// `used` keeps it in the object file even if the optimiser sees through every read.
// The declaration ahead of the definition makes GCC describe the object by its
// address in the debug information instead of repeating its value there, which
// would put a second copy of the marker into the executable.
extern const PackagingMarker embedded_marker;
__attribute__((used)) constinit const PackagingMarker embedded_marker = make_marker(packaging_code_appimage);

// The executable's marker, in a module that was handed it.
std::mutex adopted_mutex;
std::optional<PackagingMarker> adopted_marker;

}  // namespace

void adopt_packaging_marker(const PackagingMarker& marker)
{
    std::lock_guard lock(adopted_mutex);
    adopted_marker = marker;
}

PackagingMarker packaging_marker()
{
    {
        std::lock_guard lock(adopted_mutex);
        if (adopted_marker)
            return *adopted_marker;
    }
    // The volatile reads keep the compiler from folding the constant into its
    // users, which would make the in-place rewrite invisible.
    const volatile char* source = embedded_marker.data();
    PackagingMarker bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = source[i];
    return bytes;
}

PackagingKind packaging_kind_of(std::span<const char, packaging_marker_size> marker)
{
    std::string_view text(marker.data(), marker.size());
    if (!text.starts_with(packaging_marker_prefix))
        return PackagingKind::Unknown;
    std::string_view code = text.substr(packaging_marker_prefix.size());
    if (code == packaging_code_deb)
        return PackagingKind::Deb;
    if (code == packaging_code_rpm)
        return PackagingKind::Rpm;
    if (code == packaging_code_appimage)
        return PackagingKind::AppImage;
    if (code == packaging_code_msi)
        return PackagingKind::Msi;
    if (code == packaging_code_nsis)
        return PackagingKind::Nsis;
    return PackagingKind::Unknown;
}

PackagingKind packaging_kind()
{
    PackagingMarker marker = packaging_marker();
    return packaging_kind_of(marker);
}

PackagingKind installs_as(PackagingKind kind)
{
    return kind == PackagingKind::Deb || kind == PackagingKind::Rpm ? kind : PackagingKind::AppImage;
}

std::optional<std::string_view> installer_kind(PackagingKind kind)
{
    switch (kind) {
    case PackagingKind::Deb: return "deb";
    case PackagingKind::Rpm: return "rpm";
    case PackagingKind::AppImage: return "appimage";
    case PackagingKind::Msi: return "msi";
    case PackagingKind::Nsis: return "nsis";
    case PackagingKind::Unknown: break;
    }
    return std::nullopt;
}

std::string_view bundle_type(PackagingKind kind)
{
    return installer_kind(kind).value_or("unknown");
}

}  // namespace config
