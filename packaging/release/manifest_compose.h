// The release manifest composed from checked entries: what `manifest` and
// `publish` both write, refused in one line where the shell would refuse it
// or where a package is not what its entry says.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/semver.h"
#include "packaging/release/arguments.h"
#include "packaging/release/binding_check.h"

namespace release {

struct ManifestEntry {
    std::string key;  // a full platform key
    std::string url;
    std::string signature_file;  // for messages
    std::string signature;       // base64 of the .minisig text
    // The package itself, when it is at hand: its form, its own version and
    // its signature are checked against it.
    std::optional<std::span<const std::uint8_t>> package;
    std::string package_file;  // for messages
    std::optional<std::string> blockmap_url;
};

struct ManifestInput {
    base::Version version;
    std::optional<std::string> notes;
    std::string pub_date;
    std::optional<std::string> pubkey;  // base64; none only when verifying is waived
    UnboundSignatures unbound = UnboundSignatures::Refused;
    std::vector<ManifestEntry> entries;
};

// A full platform key for "appimage", "deb", "rpm" or a key itself.
std::expected<std::string, std::string> platform_key(const std::string& given);

// The notes from --notes or --notes-file, checked as the shell reads them.
std::expected<std::optional<std::string>, Failure> release_notes(const std::optional<std::string>& notes,
                                                                 const std::optional<std::string>& notes_file);

// --date, or the current time in UTC, as an RFC 3339 date-time.
std::expected<std::string, Failure> publication_date(const std::optional<std::string>& date);

// The version as the shell reads it, within the shell's length limit.
std::expected<base::Version, Failure> release_version(const std::string& text);

// The manifest's text (map form, two-space indentation, a final line feed).
std::expected<std::string, Failure> compose_manifest(const ManifestInput& input);

}  // namespace release
