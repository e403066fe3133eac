// The release manifest that an update endpoint answers with, read from JSON
// into a plain record; and the choice of the entry that fits this installation.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.h"
#include "base/url.h"
#include "config/marker.h"
#include "update/update.h"

namespace update {

struct PlatformEntry {
    base::Url url;
    std::string signature;
    // The optional member "blockmap": where the package's block map is. A
    // value that is not a URL string is left out rather than refused, as
    // shells that do not know the member ignore it too.
    std::optional<base::Url> blockmap;
};

// One release: what the top level of a manifest describes, and what its
// "previous" member describes again for the installations a rollout holds back.
struct Release {
    base::Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // as written; checked to be RFC 3339
    // Map form: the entries by platform key. Flat form: `flat` holds the one
    // entry that serves every platform.
    std::optional<std::map<std::string, PlatformEntry, std::less<>>> platforms;
    std::optional<PlatformEntry> flat;
};

// The member "rollout": the share of installations (0 to 100) that the
// top-level release is offered to. A schedule grows the share linearly from 0
// at `start` to 100 at `start` + `days`; with a percent as well, the smaller
// of the two applies, so that a percent of 0 halts a schedule.
struct RolloutSchedule {
    // In milliseconds: the system clock's nanoseconds end in 2262, and a
    // start may be written as far out as the year 9999.
    std::chrono::sys_time<std::chrono::milliseconds> start;
    double days = 0;  // positive
};
struct Rollout {
    std::optional<double> percent;
    std::optional<RolloutSchedule> schedule;
};

struct ReleaseManifest : Release {
    // Both optional: without them every installation is offered the release.
    std::optional<Rollout> rollout;
    // The release offered to the installations outside the rollout's share.
    // It is a release only: it carries no rollout and no previous of its own.
    std::optional<Release> previous;
};

// The longest version text a manifest may carry: it ends up in the prompt,
// whose layout takes time with the length of its text, and no real release
// comes near it. The notes are not shown and are bounded only by the feed
// body's limit; a feed with long notes must still offer its release.
inline constexpr std::size_t max_version_text_bytes = 256;
// The longest notes the release tool writes into a manifest, so that a feed
// it makes stays far inside the body limit that every shell reads it under.
inline constexpr std::size_t max_notes_bytes = 64 * 1024;

// A release version as feeds, tags and signed comments write it: leading "v"s
// ("v1.2.3") are not part of it. The error is the version parser's message.
std::expected<base::Version, std::string> parse_release_version(std::string_view text);

// Reads a manifest; the error is the reader's message ("missing field `version`").
std::expected<ReleaseManifest, std::string> read_release_manifest(const nlohmann::json& value);

// An answer body parsed as JSON, with what a parsed value no longer shows: the
// first member that the manifest reader takes and that the text gives twice
// ("version", "notes", "pub_date", "url", "signature", "platforms", "rollout"
// and "previous" at the top and the first five and "platforms" in "previous",
// "url" and "signature" in a platform entry, "percent", "start" and "days" in
// "rollout"). The JSON library keeps the last
// of two equal names, so without this `{"version": "0.1.0", "version": "9.0.0"}`
// would read as 9.0.0.
struct ManifestBody {
    nlohmann::json value;
    std::optional<std::string> duplicate_field;
    // Where the duplicate is when it is not at the top level: "previous"
    // (its members and entries) or "rollout".
    std::string duplicate_in;
};
std::expected<ManifestBody, std::string> parse_manifest_body(std::string_view body);

// As above, but a member given twice is "duplicate field `{}`" first.
std::expected<ReleaseManifest, std::string> read_release_manifest(const ManifestBody& body);

// Parses an answer body as JSON. Nesting is limited (far beyond any manifest) so
// that a hostile body cannot exhaust the stack of whoever later copies or prints
// the value. The error reads "error decoding response body: ...".
inline constexpr int max_json_depth = 128;
std::expected<nlohmann::json, std::string> parse_json_body(std::string_view body);

// The platform keys tried in order when no target override is given:
// "linux-x86_64-<installer kind>" when the kind is known, then "linux-x86_64".
std::vector<std::string> candidate_platform_keys(config::PackagingKind kind);

// Picks the entry for this installation (PlatformKeyMissing, NoMatchingPlatform).
Result<PlatformEntry> choose_platform_entry(const Release& release, config::PackagingKind kind,
                                            const std::optional<std::string>& target_override);

// The JSON reader's type message: "invalid type: integer `5`, expected a string".
std::string json_type_error(const nlohmann::json& found, std::string_view expected);

}  // namespace update
