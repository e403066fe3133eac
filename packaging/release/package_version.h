// The version a package says it is, read out of the package itself: a .deb's
// control field "Version", an .rpm's header tag Version, and for an AppImage
// the version compiled into the shell's executable inside its SquashFS image
// (read with our own reader, never by running anything). A package signed or
// published as another version than its own would be installed, restart as
// the old version and be offered the same update again at every start.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/semver.h"

namespace release {

struct PackageVersion {
    std::string form;    // "a Debian package", "an RPM package", "an AppImage"
    std::string source;  // where the text was found: "its control field Version"
    std::string text;    // as the package states it
};

// The version of `bytes`, a package of any of the forms the shells install
// (an AppImage also inside a gzip tar); the error says what is missing.
std::expected<PackageVersion, std::string> read_package_version(std::span<const std::uint8_t> bytes);

// How `version` is written where a package states it: the SemVer text in an
// AppImage; for .deb and .rpm with "~" in place of the "-" that starts a
// pre-release, which both package managers sort below the release.
std::string expected_version_text(const PackageVersion& found, const base::Version& version);

// Nothing when `bytes` is a package of `version`; else one line naming
// `shown`, the version found and where, for example "x.deb is version 0.2.6
// (its control field Version), not 0.2.7".
std::expected<void, std::string> check_package_version(std::string_view shown, std::span<const std::uint8_t> bytes,
                                                       const base::Version& version);

}  // namespace release
