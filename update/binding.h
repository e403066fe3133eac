// The binding of a signed package to its release: the release tool writes the
// trusted comment "Tallyvox {version} {file name}", and since that comment is
// covered by the signature, a package signed for one release cannot be
// offered by the feed as another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/semver.h"
#include "config/marker.h"
#include "update/update.h"

namespace update {

inline constexpr std::string_view binding_product_word = "Tallyvox";

struct ReleaseBinding {
    std::string version_text;  // as written in the comment
    base::Version version;
    std::string file_name;  // the rest of the comment, possibly empty
};

// The binding a trusted comment carries: exactly "Tallyvox", one space, a
// version that parses (leading "v"s dropped as the manifest reader drops
// them), one space and the rest. Any other comment carries none.
std::optional<ReleaseBinding> parse_release_binding(std::string_view trusted_comment);

// The trusted comment that binds `file_name` to `version`.
std::string release_binding_comment(const base::Version& version, std::string_view file_name);

// The installation kind a package file name is for: ".AppImage" and
// ".AppImage.tar.gz" are AppImages, ".deb" Debian and ".rpm" RPM packages.
// Other names are not judged.
std::optional<config::PackagingKind> package_kind_of_file_name(std::string_view file_name);

// Whether a package whose signature carries `trusted_comment` may be installed
// as `offered_version` into an installation of kind `installation`. A comment
// without the binding is accepted, so that packages signed before the binding
// existed still install; a bound one must name the offered version (in the
// updater's order) and, when its file name says, this installation's kind
// (as the installer sees it: a marker that is neither Debian nor RPM installs
// AppImages).
// The error is a SignatureBindingError.
Result<void> check_release_binding(std::string_view trusted_comment, std::string_view offered_version,
                                   config::PackagingKind installation);

// check_release_binding for an offered update, reading the trusted comment
// from its release signature. Meant for a signature that has verified: one
// that does not parse is reported as verify_package_signature reports it.
Result<void> check_signed_release(const OfferedUpdate& update);

}  // namespace update
