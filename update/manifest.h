// The release manifest that an update endpoint answers with, read from JSON
// into a plain record; and the choice of the entry that fits this installation.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.h"
#include "base/url.h"
#include "update/marker.h"
#include "update/update.h"

namespace update {

struct PlatformEntry {
    base::Url url;
    std::string signature;
};

struct ReleaseManifest {
    base::Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // as written; checked to be RFC 3339
    // Map form: the entries by platform key. Flat form: `flat` holds the one
    // entry that serves every platform.
    std::optional<std::map<std::string, PlatformEntry, std::less<>>> platforms;
    std::optional<PlatformEntry> flat;
};

// Reads a manifest; the error is the reader's message ("missing field `version`").
std::expected<ReleaseManifest, std::string> read_release_manifest(const nlohmann::json& value);

// Parses an answer body as JSON. Nesting is limited (far beyond any manifest) so
// that a hostile body cannot exhaust the stack of whoever later copies or prints
// the value. The error reads "error decoding response body: ...".
inline constexpr int max_json_depth = 128;
std::expected<nlohmann::json, std::string> parse_json_body(std::string_view body);

// The platform keys tried in order when no target override is given:
// "linux-x86_64-<installer kind>" when the kind is known, then "linux-x86_64".
std::vector<std::string> candidate_platform_keys(PackagingKind kind);

// Picks the entry for this installation (PlatformKeyMissing, NoMatchingPlatform).
Result<PlatformEntry> choose_platform_entry(const ReleaseManifest& manifest, PackagingKind kind,
                                            const std::optional<std::string>& target_override);

// The JSON reader's type message: "invalid type: integer `5`, expected a string".
std::string json_type_error(const nlohmann::json& found, std::string_view expected);

}  // namespace update
