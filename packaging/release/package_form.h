// Whether a package has the form that the installations reading its platform
// key take: an AppImage (or a gzip tar holding one) for the AppImage key, a
// Debian package for the deb key, an RPM package for the rpm key, and any of
// them for the generic key, which every kind of installation falls back to.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace release {

// Nothing when the form fits `platform_key`; else what the package should
// have been ("an AppImage or a gzip tar holding one").
std::optional<std::string> package_form_mismatch(std::string_view platform_key, std::span<const std::uint8_t> package);

}  // namespace release
