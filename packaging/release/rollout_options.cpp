/*
 * Turns the text of the staged-rollout options into the "rollout" and "previous" members of a
 * release manifest. The option rows only store strings in a RolloutOptions, so they must be bound
 * before add_rollout_members runs, which is where numbers and times are first parsed. For
 * --previous it calls previous_member, which reads the older manifest with the update reader,
 * checks its signatures and builds a reduced copy. The first failure ends the work and is
 * returned.
 */
#include "packaging/release/rollout_options.h"

#include <charconv>
#include <cmath>

#include "base/rfc3339.h"
#include "packaging/release/key_text.h"
#include "update/checker.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace release {

const char* const rollout_options_help =
    "\nStaged rollouts (shells without this feature ignore both members and take the release):\n"
    "  --rollout-percent P  offer the release to P percent of installations (0 to 100);\n"
    "                       the others are offered --previous, or nothing\n"
    "  --rollout-start T    with --rollout-days D: the share grows from 0 at T (RFC 3339)\n"
    "                       to 100 D days later; with --rollout-percent, the smaller applies\n"
    "  --previous MANIFEST  the release offered outside the share: the release of that\n"
    "                       manifest (an earlier latest.json), checked as the shell reads it\n";

namespace {

// A flat manifest has one url and signature and no platform keys, so this name is passed as the
// key when that signature is checked.
constexpr std::string_view generic_platform_key = "linux-x86_64";

std::expected<double, Failure> parse_days(std::string_view text)
{
    double days = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), days);
    // from_chars stops at the first character it cannot use, so the end check refuses "7d". It
    // does accept "inf", which JSON cannot hold, hence isfinite; "0.5" passes and "0" does not.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(days) || !(days > 0))
        return std::unexpected(
            usage_error("--rollout-days must be a positive number of days, not `" + std::string(text) + "`"));
    return days;
}

// A number as JSON writes it, without a fraction when it has none.
nlohmann::ordered_json number_value(double value)
{
    // 25.0 becomes 25, while 12.5 stays a double. The bound keeps the cast inside the range of
    // int64_t, beyond which the conversion would be undefined.
    if (value == std::floor(value) && std::abs(value) < 1e15)
        return static_cast<std::int64_t>(value);
    return value;
}

// The package bytes are not at hand here, so the signature is not verified against them: with a
// pubkey its key id is compared, and in either case its binding to `version` is checked.
std::expected<void, Failure> check_previous_signature(std::string_view key, const update::PlatformEntry& entry,
                                                      const std::string& file, const base::Version& version,
                                                      const std::optional<std::string>& pubkey,
                                                      UnboundSignatures unbound)
{
    if (pubkey) {
        auto ours = update::parse_minisign_public_key(*update::decode_base64_text(*pubkey));
        auto text = update::decode_base64_text(entry.signature);
        // A failed decode is carried into `parsed`, so bad base64 and a malformed signature give
        // the same message.
        auto parsed = text ? update::parse_minisign_signature(*text) : std::unexpected(std::move(text.error()));
        if (!parsed)
            return std::unexpected(Failure{"the signature of " + std::string(key) + " in the previous manifest " +
                                           file + " is not a minisign signature"});
        if (ours && ours->key_id != parsed->key_id)
            return std::unexpected(Failure{"the signature of " + std::string(key) + " in the previous manifest " +
                                           file + " was made with a different key than --pubkey"});
    }
    return check_signature_binding(key, "previous manifest " + file, entry.signature, version, unbound);
}

std::expected<nlohmann::ordered_json, Failure> previous_member(const std::string& file, const base::Version& version,
                                                               const std::optional<std::string>& pubkey,
                                                               UnboundSignatures unbound)
{
    // Read as the shell reads a feed's answer: the same limit, the same parse
    // (a member given twice is refused), the same reader.
    auto bytes = read_bytes(file, update::max_feed_body_bytes);
    if (!bytes)
        return std::unexpected(Failure{bytes.error()});
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto body = update::parse_manifest_body(text);
    if (!body)
        return std::unexpected(Failure{"the shell would refuse the previous manifest " + file + ": " + body.error()});
    auto read = update::read_release_manifest(*body);
    if (!read)
        return std::unexpected(Failure{"the shell would refuse the previous manifest " + file + ": " + read.error()});
    // Equal versions are refused too: 1.4.0 cannot be the previous release of 1.4.0.
    if (!(read->version < version))
        return std::unexpected(Failure{"the previous release " + read->version.to_string() + " (" + file +
                                       ") is not older than " + version.to_string()});

    // Its release only: a rollout or previous release of its own is the
    // history of that manifest, not part of this one.
    const nlohmann::json& value = body->value;
    nlohmann::ordered_json previous = nlohmann::ordered_json::object();
    previous["version"] = read->version.to_string();
    if (read->notes)
        previous["notes"] = *read->notes;
    if (read->pub_date)
        previous["pub_date"] = *read->pub_date;
    // The reader yields one of two shapes, and the else branch relies on `flat` being set whenever
    // `platforms` is not. Signatures are checked against the older manifest's own version, not the
    // new one.
    if (read->platforms) {
        for (const auto& [key, entry] : *read->platforms)
            if (auto checked = check_previous_signature(key, entry, file, read->version, pubkey, unbound); !checked)
                return std::unexpected(checked.error());
        // Copied whole from the parsed JSON rather than rebuilt from the entries, so further
        // members of an entry are kept.
        previous["platforms"] = nlohmann::ordered_json(value.at("platforms"));
    } else {
        if (auto checked =
                check_previous_signature(generic_platform_key, *read->flat, file, read->version, pubkey, unbound);
            !checked)
            return std::unexpected(checked.error());
        previous["url"] = read->flat->url.href();
        previous["signature"] = read->flat->signature;
    }
    return previous;
}

}  // namespace

// The rows hold pointers into `options`, which must therefore outlive the parsing that uses them.
std::array<OptionSpec, 4> rollout_option_rows(RolloutOptions& options)
{
    return {{{"rollout-percent", &options.percent},
             {"rollout-start", &options.start},
             {"rollout-days", &options.days},
             {"previous", &options.previous}}};
}

std::expected<double, Failure> parse_percent(std::string_view text, std::string_view option)
{
    double percent = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), percent);
    // Written as a negated range so that "nan" is refused: both comparisons are false for it, and
    // testing for below 0 or above 100 would let it through.
    if (error != std::errc() || end != text.data() + text.size() || !(percent >= 0 && percent <= 100))
        return std::unexpected(usage_error("--" + std::string(option) + " must be a number from 0 to 100, not `" +
                                           std::string(text) + "`"));
    return percent;
}

nlohmann::ordered_json percent_value(double percent)
{
    return number_value(percent);
}

// A failure in --previous comes after "rollout" has been set, so a caller should not use
// `manifest` after an error.
std::expected<void, Failure> add_rollout_members(const RolloutOptions& options, const base::Version& version,
                                                 const std::optional<std::string>& pubkey, UnboundSignatures unbound,
                                                 nlohmann::ordered_json& manifest)
{
    // Exactly one of the two being present is the error; past this point a set `start` guarantees
    // that `days` can be dereferenced.
    if (options.start.has_value() != options.days.has_value())
        return std::unexpected(usage_error("--rollout-start and --rollout-days go together"));
    nlohmann::ordered_json rollout = nlohmann::ordered_json::object();
    if (options.percent) {
        auto percent = parse_percent(*options.percent, "rollout-percent");
        if (!percent)
            return std::unexpected(percent.error());
        rollout["percent"] = percent_value(*percent);
    }
    if (options.start) {
        // Parsed only to validate it; the manifest gets the text as typed, with its own offset and
        // precision.
        if (auto parsed = base::parse_rfc3339(*options.start); !parsed)
            return std::unexpected(
                Failure{"--rollout-start `" + *options.start + "` is not an RFC 3339 date-time: " + parsed.error()});
        auto days = parse_days(*options.days);
        if (!days)
            return std::unexpected(days.error());
        rollout["start"] = *options.start;
        rollout["days"] = number_value(*days);
    }
    // With --previous alone the object is empty, and no "rollout" member is written.
    if (!rollout.empty())
        manifest["rollout"] = std::move(rollout);
    if (options.previous) {
        auto previous = previous_member(*options.previous, version, pubkey, unbound);
        if (!previous)
            return std::unexpected(previous.error());
        manifest["previous"] = std::move(*previous);
    }
    return {};
}

}  // namespace release
