/*
 * Checked inputs become the JSON text of the release manifest. The small functions each validate
 * one value from the command line, and compose_manifest then builds an entry per platform, testing
 * its URL, package and signature on the way. The finished document is read back with the shell's
 * own reader before it is returned. The first fault ends the work with a message, so no partial
 * manifest comes out.
 */
#include "packaging/release/manifest_compose.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "base/rfc3339.h"
#include "base/url.h"
#include "base/utf8.h"
#include "packaging/release/key_text.h"
#include "packaging/release/package_form.h"
#include "packaging/release/package_version.h"
#include "update/download.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace release {
namespace {

constexpr std::string_view linux_prefix = "linux-x86_64";

// The format writes a literal Z, which is only true because the time is broken down as UTC. A text
// such as 2026-12-20T12:00:00Z has 20 characters, so the buffer has room to spare.
std::string utc_now()
{
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Shells fetch packages and maps over https only.
std::expected<std::string, Failure> https_url(const std::string& given, const std::string& what)
{
    // The scheme is tested on the parsed URL, and the parser's own spelling is returned, so the
    // manifest may differ from what was typed.
    auto url = base::Url::parse(given);
    if (!url)
        return std::unexpected(Failure{what + " does not parse: " + url.error().message});
    if (url->protocol() != "https:")
        return std::unexpected(Failure{what + " must be https: " + url->href()});
    return url->href();
}

std::expected<void, Failure> check_signature(const ManifestEntry& entry, const ManifestInput& input)
{
    // Only a manifest written with --no-verify has neither.
    if (!entry.package)
        return {};
    // A value here means failure and describes the expected form, the reverse of the two checks
    // that follow.
    if (auto mismatch = package_form_mismatch(entry.key, *entry.package))
        return std::unexpected(
            Failure{"the package of " + entry.key + " (" + entry.package_file + ") is not " + *mismatch});
    if (auto versioned = check_package_version(entry.package_file, *entry.package, input.version); !versioned)
        return std::unexpected(Failure{versioned.error()});
    // Form and version are checked even without a key. The manifest command loads package bytes
    // only when it also has a key.
    if (!input.pubkey)
        return {};
    if (auto verified = update::verify_package_signature(*entry.package, entry.signature, *input.pubkey); !verified)
        return std::unexpected(Failure{"the signature of " + entry.key + " does not verify " + entry.package_file +
                                       ": " + verified.error().message});
    return {};
}

std::expected<nlohmann::ordered_json, Failure> compose_entry(const ManifestEntry& entry, const ManifestInput& input)
{
    auto url = https_url(entry.url, "the URL of " + entry.key);
    if (!url)
        return std::unexpected(url.error());
    if (auto checked = check_signature(entry, input); !checked)
        return std::unexpected(checked.error());
    // Judged once the signature and the form are known to be right, so
    // that the more basic fault is the one reported.
    if (auto bound =
            check_signature_binding(entry.key, entry.signature_file, entry.signature, input.version, input.unbound);
        !bound)
        return std::unexpected(bound.error());
    // A list of pairs that each start with a string becomes a JSON object. The ordered type keeps
    // this order, so signature comes before url, and blockmap follows if there is one.
    nlohmann::ordered_json json = {{"signature", entry.signature}, {"url", *url}};
    if (entry.blockmap_url) {
        auto blockmap = https_url(*entry.blockmap_url, "the block map URL of " + entry.key);
        if (!blockmap)
            return std::unexpected(blockmap.error());
        json["blockmap"] = *blockmap;
    }
    return json;
}

}  // namespace

// Short names get the prefix, so `deb` becomes `linux-x86_64-deb`. Other names must match exactly,
// including case.
std::expected<std::string, std::string> platform_key(const std::string& given)
{
    if (given == "appimage" || given == "deb" || given == "rpm")
        return std::string(linux_prefix) + "-" + given;
    for (std::string_view key : {"linux-x86_64-appimage", "linux-x86_64-deb", "linux-x86_64-rpm", "linux-x86_64"})
        if (given == key)
            return given;
    return std::unexpected("unknown platform `" + given +
                           "` (expected linux-x86_64-appimage, linux-x86_64-deb, linux-x86_64-rpm or linux-x86_64)");
}

// No value means the manifest gets no notes at all, while an empty text is still written as empty
// notes. If both sources are given the file wins, though the manifest command refuses that
// earlier.
std::expected<std::optional<std::string>, Failure> release_notes(const std::optional<std::string>& notes,
                                                                 const std::optional<std::string>& notes_file)
{
    std::optional<std::string> text = notes;
    if (notes_file) {
        auto bytes = read_bytes(*notes_file, update::max_notes_bytes);
        if (!bytes)
            return std::unexpected(Failure{bytes.error()});
        text = std::string(bytes->begin(), bytes->end());
    }
    // A file was already held to this limit while it was read, so this matters for notes given as
    // text.
    if (text && text->size() > update::max_notes_bytes)
        return std::unexpected(
            Failure{"the release notes are longer than " + std::to_string(update::max_notes_bytes) + " bytes"});
    // The JSON library throws when it writes a string that is not UTF-8, so such notes are refused
    // here with a plain message.
    if (text && !base::is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size())))
        return std::unexpected(Failure{"the release notes are not UTF-8 text"});
    return text;
}

std::expected<std::string, Failure> publication_date(const std::optional<std::string>& date)
{
    // The default passes through the same parser as a given date, and a given date is kept as it
    // was typed.
    std::string pub_date = date.value_or(utc_now());
    if (auto parsed = base::parse_rfc3339(pub_date); !parsed)
        return std::unexpected(Failure{"date `" + pub_date + "` is not an RFC 3339 date-time: " + parsed.error()});
    return pub_date;
}

std::expected<base::Version, Failure> release_version(const std::string& text)
{
    // Tested first, so an overlong text is neither parsed nor repeated in the message below.
    if (text.size() > update::max_version_text_bytes)
        return std::unexpected(
            Failure{"the version is longer than " + std::to_string(update::max_version_text_bytes) + " bytes"});
    // Read the way the shell reads it.
    auto version = update::parse_release_version(text);
    if (!version)
        return std::unexpected(Failure{"version `" + text + "` does not parse: " + version.error()});
    return *version;
}

std::expected<std::string, Failure> compose_manifest(const ManifestInput& input)
{
    nlohmann::ordered_json entries = nlohmann::ordered_json::object();
    for (const ManifestEntry& entry : input.entries) {
        auto json = compose_entry(entry, input);
        if (!json)
            return std::unexpected(json.error());
        // A repeated key would silently replace the earlier entry; the manifest command prevents
        // this by refusing a platform given twice.
        entries[entry.key] = std::move(*json);
    }
    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    manifest["version"] = input.version.to_string();
    if (input.notes)
        manifest["notes"] = *input.notes;
    manifest["pub_date"] = input.pub_date;
    manifest["platforms"] = std::move(entries);

    // The last word is the shell's own reader.
    auto read = update::read_release_manifest(nlohmann::json::parse(manifest.dump()));
    if (!read)
        return std::unexpected(Failure{"the shell would refuse this manifest: " + read.error()});
    // The reader can accept a manifest and still leave out a block map, so success above does not
    // prove that the URL was taken. Each entry that asked for one is looked up in what was read.
    for (const ManifestEntry& entry : input.entries)
        if (entry.blockmap_url && !read->platforms->at(entry.key).blockmap)
            return std::unexpected(Failure{"the shell would not take the block map URL of " + entry.key});
    // Indented for people to read. The reader above was given the compact form, which differs only
    // in white space.
    return manifest.dump(2) + "\n";
}

}  // namespace release
