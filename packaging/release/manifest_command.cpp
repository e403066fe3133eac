// tallyvox-release manifest: the release manifest in map form, refused when
// the shell would refuse it.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include "base/rfc3339.h"
#include "base/semver.h"
#include "base/url.h"
#include "base/utf8.h"
#include "packaging/release/binding_check.h"
#include "packaging/release/commands.h"
#include "packaging/release/key_text.h"
#include "packaging/release/output_file.h"
#include "packaging/release/package_form.h"
#include "packaging/release/rollout_options.h"
#include "update/download.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace release {

const char* const manifest_help =
    "usage: tallyvox-release manifest --version VERSION [--notes TEXT | --notes-file FILE]\n"
    "           [--date RFC3339] [--pubkey KEY] [--output FILE] [--allow-unbound]\n"
    "           --platform KEY --url URL --signature FILE.minisig [--package FILE]\n"
    "           [--blockmap-url URL] ...\n"
    "\n"
    "Writes the release manifest (map form) to FILE, or to standard output.\n"
    "\n"
    "  --version VERSION   the release's semantic version (a leading \"v\" is dropped)\n"
    "  --notes TEXT        release notes; --notes-file reads them from FILE\n"
    "  --date RFC3339      publication date, e.g. 2026-12-20T12:00:00Z (default: now, UTC)\n"
    "  --platform KEY      starts a platform entry: linux-x86_64-appimage, linux-x86_64-deb,\n"
    "                      linux-x86_64-rpm or linux-x86_64 (appimage, deb and rpm are\n"
    "                      short for the first three)\n"
    "  --url URL           where the entry's package is downloaded from (https)\n"
    "  --signature FILE    the package's .minisig file, as minisign -S wrote it\n"
    "  --package FILE      the package itself: its signature is verified with --pubkey,\n"
    "                      and its form must fit the platform (an AppImage or a gzip\n"
    "                      tar holding one, a .deb, an .rpm; any of them for linux-x86_64)\n"
    "  --blockmap-url URL  where the package's block map (tallyvox-release blockmap) is\n"
    "                      published; AppImage shells then fetch only changed chunks\n"
    "  --pubkey KEY        minisign.pub, a file with its base64, or the base64 itself\n"
    "                      (the value the shell is built with); every signature must be\n"
    "                      made with this key\n"
    "  --allow-unbound     accept signatures whose trusted comment does not bind them to\n"
    "                      a version (made before `tallyvox-release sign` existed)\n"
    "\n"
    "Refused: a version, date or URL that does not parse, a signature file that is\n"
    "not a minisign signature, a signature made with another key than --pubkey, a\n"
    "package whose signature does not verify or whose form does not fit its\n"
    "platform, a plain http:// URL (shells fetch packages over https only), a\n"
    "version longer than 256 bytes or notes longer than 64 KiB, a platform given\n"
    "twice, and a signature whose trusted comment is not \"Tallyvox VERSION FILE\"\n"
    "for --version (or binds a file name that the platform's installations refuse).\n";

namespace {

constexpr std::string_view linux_prefix = "linux-x86_64";

struct PlatformInput {
    std::string key;
    std::optional<std::string> url, signature, package, blockmap_url;
};

std::expected<std::string, Failure> platform_key(const std::string& given)
{
    if (given == "appimage" || given == "deb" || given == "rpm")
        return std::string(linux_prefix) + "-" + given;
    for (std::string_view key : {"linux-x86_64-appimage", "linux-x86_64-deb", "linux-x86_64-rpm", "linux-x86_64"})
        if (given == key)
            return given;
    return std::unexpected(usage_error("unknown platform `" + given +
                                       "` (expected linux-x86_64-appimage, linux-x86_64-deb, "
                                       "linux-x86_64-rpm or linux-x86_64)"));
}

std::string utc_now()
{
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::expected<void, Failure> write_output(const std::optional<std::string>& output, const std::string& text)
{
    if (!output) {
        std::cout << text;
        std::cout.flush();
        if (!std::cout)
            return std::unexpected(Failure{"cannot write the manifest to standard output"});
        return {};
    }
    if (auto written = write_replacing(*output, text, "manifest"); !written)
        return std::unexpected(Failure{written.error()});
    return {};
}

}  // namespace

std::expected<int, Failure> run_manifest(std::span<const std::string> args)
{
    auto options =
        read_options(args,
                     {"version", "notes", "notes-file", "date", "platform", "url", "signature", "package", "pubkey",
                      "output", "blockmap-url", "rollout-percent", "rollout-start", "rollout-days", "previous"},
                     {"allow-http", "allow-unbound", "help"});
    if (!options)
        return std::unexpected(usage_error(options.error()));

    std::optional<std::string> version_text, notes, notes_file, date, pubkey_arg, output;
    UnboundSignatures unbound = UnboundSignatures::Refused;
    std::vector<PlatformInput> platforms;
    RolloutOptions rollout;
    for (const Option& option : *options) {
        const std::string& name = option.name;
        if (name == "help") {
            std::cout << manifest_help << rollout_options_help;
            return 0;
        }
        auto once = [&](std::optional<std::string>& slot) -> std::expected<void, Failure> {
            if (slot)
                return std::unexpected(usage_error("--" + name + " given twice"));
            slot = option.value;
            return {};
        };
        std::expected<void, Failure> stored;
        if (name == "version")
            stored = once(version_text);
        else if (name == "notes")
            stored = once(notes);
        else if (name == "notes-file")
            stored = once(notes_file);
        else if (name == "date")
            stored = once(date);
        else if (name == "pubkey")
            stored = once(pubkey_arg);
        else if (name == "output")
            stored = once(output);
        else if (name == "allow-http")
            // Gone: a shell built as released refuses a plain-http package URL,
            // so a manifest that needs this option could only fail there.
            return std::unexpected(
                usage_error("--allow-http is no longer accepted: shells fetch packages over "
                            "https only"));
        else if (name == "allow-unbound")
            unbound = UnboundSignatures::Allowed;
        else if (is_rollout_option(name))
            stored = take_rollout_option(option, rollout);
        else if (name == "platform") {
            auto key = platform_key(option.value);
            if (!key)
                return std::unexpected(key.error());
            for (const PlatformInput& earlier : platforms)
                if (earlier.key == *key)
                    return std::unexpected(usage_error("platform " + *key + " given twice"));
            platforms.push_back({.key = std::move(*key)});
        } else {
            if (platforms.empty())
                return std::unexpected(usage_error("--" + name + " must follow the --platform it belongs to"));
            PlatformInput& current = platforms.back();
            std::optional<std::string>& slot = name == "url"         ? current.url
                                               : name == "signature" ? current.signature
                                               : name == "package"   ? current.package
                                                                     : current.blockmap_url;
            if (slot)
                return std::unexpected(usage_error("--" + name + " given twice for " + current.key));
            slot = option.value;
        }
        if (!stored)
            return std::unexpected(stored.error());
    }

    if (!version_text)
        return std::unexpected(usage_error("--version is required"));
    if (platforms.empty())
        return std::unexpected(usage_error("at least one --platform is required"));
    if (notes && notes_file)
        return std::unexpected(usage_error("give --notes or --notes-file, not both"));

    if (version_text->size() > update::max_version_text_bytes)
        return std::unexpected(
            Failure{"the version is longer than " + std::to_string(update::max_version_text_bytes) + " bytes"});
    // Read the way the shell reads it.
    auto version = update::parse_release_version(*version_text);
    if (!version)
        return std::unexpected(Failure{"version `" + *version_text + "` does not parse: " + version.error()});

    if (notes_file) {
        auto bytes = read_bytes(*notes_file, update::max_notes_bytes);
        if (!bytes)
            return std::unexpected(Failure{bytes.error()});
        notes = std::string(bytes->begin(), bytes->end());
    }
    if (notes && notes->size() > update::max_notes_bytes)
        return std::unexpected(
            Failure{"the release notes are longer than " + std::to_string(update::max_notes_bytes) + " bytes"});
    if (notes && !base::is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(notes->data()), notes->size())))
        return std::unexpected(Failure{"the release notes are not UTF-8 text"});

    std::string pub_date = date.value_or(utc_now());
    if (auto parsed = base::parse_rfc3339(pub_date); !parsed)
        return std::unexpected(Failure{"date `" + pub_date + "` is not an RFC 3339 date-time: " + parsed.error()});

    std::optional<std::string> pubkey;
    if (pubkey_arg) {
        auto loaded = load_public_key(*pubkey_arg);
        if (!loaded)
            return std::unexpected(Failure{loaded.error()});
        pubkey = std::move(*loaded);
    }

    nlohmann::ordered_json entries = nlohmann::ordered_json::object();
    for (const PlatformInput& platform : platforms) {
        if (!platform.url)
            return std::unexpected(usage_error(platform.key + " has no --url"));
        if (!platform.signature)
            return std::unexpected(usage_error(platform.key + " has no --signature"));
        auto url = base::Url::parse(*platform.url);
        if (!url)
            return std::unexpected(Failure{"the URL of " + platform.key + " does not parse: " + url.error().message});
        const std::string scheme = url->protocol();
        if (scheme != "https:")
            return std::unexpected(Failure{"the URL of " + platform.key + " must be https: " + url->href()});

        auto signature = load_signature(*platform.signature);
        if (!signature)
            return std::unexpected(Failure{signature.error()});

        if (platform.package) {
            if (!pubkey)
                return std::unexpected(usage_error("--package needs --pubkey to verify " + *platform.package));
            auto package = read_bytes(*platform.package, update::max_package_bytes);
            if (!package)
                return std::unexpected(Failure{package.error()});
            if (auto mismatch = package_form_mismatch(platform.key, *package))
                return std::unexpected(
                    Failure{"the package of " + platform.key + " (" + *platform.package + ") is not " + *mismatch});
            if (auto verified = update::verify_package_signature(*package, *signature, *pubkey); !verified)
                return std::unexpected(Failure{"the signature of " + platform.key + " does not verify " +
                                               *platform.package + ": " + verified.error().message});
        } else if (pubkey) {
            // Without the package only the key can be compared; the shell
            // would refuse a signature by any other key.
            auto key = update::parse_minisign_public_key(*update::decode_base64_text(*pubkey));
            auto parsed = update::parse_minisign_signature(*update::decode_base64_text(*signature));
            if (key && parsed && key->key_id != parsed->key_id)
                return std::unexpected(Failure{"the signature of " + platform.key + " (" + *platform.signature +
                                               ") was made with a different key than --pubkey"});
        }
        // Judged once the signature and the form are known to be right, so
        // that the more basic fault is the one reported.
        if (auto bound = check_signature_binding(platform.key, *platform.signature, *signature, *version, unbound);
            !bound)
            return std::unexpected(bound.error());
        entries[platform.key] = {{"signature", *signature}, {"url", url->href()}};
        if (platform.blockmap_url) {
            auto blockmap = base::Url::parse(*platform.blockmap_url);
            if (!blockmap)
                return std::unexpected(
                    Failure{"the block map URL of " + platform.key + " does not parse: " + blockmap.error().message});
            const std::string blockmap_scheme = blockmap->protocol();
            if (blockmap_scheme != "https:")
                return std::unexpected(
                    Failure{"the block map URL of " + platform.key + " must be https: " + blockmap->href()});
            entries[platform.key]["blockmap"] = blockmap->href();
        }
    }

    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    manifest["version"] = version->to_string();
    if (notes)
        manifest["notes"] = *notes;
    manifest["pub_date"] = pub_date;
    manifest["platforms"] = std::move(entries);
    if (auto added = add_rollout_members(rollout, *version, pubkey, unbound, manifest); !added)
        return std::unexpected(added.error());

    // The last word is the shell's own reader.
    auto read = update::read_release_manifest(nlohmann::json::parse(manifest.dump()));
    if (!read)
        return std::unexpected(Failure{"the shell would refuse this manifest: " + read.error()});
    for (const PlatformInput& platform : platforms)
        if (platform.blockmap_url && !read->platforms->at(platform.key).blockmap)
            return std::unexpected(Failure{"the shell would not take the block map URL of " + platform.key});

    if (auto written = write_output(output, manifest.dump(2) + "\n"); !written)
        return std::unexpected(written.error());
    return 0;
}

}  // namespace release
