// tallyvox-release check: asks a feed as an installed shell of the given
// version and package kind would, with the shell's own checker, and can
// download and verify the package it would be offered.
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>

#include "base/semver.h"
#include "config/deployment.h"
#include "config/marker.h"
#include "packaging/release/commands.h"
#include "packaging/release/key_text.h"
#include "tallyvox/version.h"
#include "update/checker.h"
#include "update/download.h"
#include "update/manifest.h"
#include "update/range_download.h"

namespace release {

const char* const check_help =
    "usage: tallyvox-release check --kind appimage|deb|rpm [--current-version VERSION]\n"
    "           [--endpoint URL] [--pubkey KEY] [--download [--installed FILE]]\n"
    "           [--timeout SECONDS]\n"
    "\n"
    "Asks the release feed what an installed shell of VERSION, shipped as KIND,\n"
    "would be offered, with the shell's own update checker, and prints it.\n"
    "\n"
    "  --kind KIND             the package kind whose platform keys are asked for:\n"
    "                          linux-x86_64-KIND, then linux-x86_64\n"
    "  --current-version V     the installed version (default: this build's, " TALLYVOX_VERSION
    ")\n"
    "  --endpoint URL          the feed (default: the endpoint this build was configured with)\n"
    "  --pubkey KEY            minisign.pub, a file with its base64, or the base64 itself\n"
    "                          (default: the key this build was configured with)\n"
    "  --download              also download the offered package and verify its signature\n"
    "                          and its binding to the offered version and KIND\n"
    "  --installed FILE        with --download and an entry that names a block map: take\n"
    "                          FILE as the installed AppImage, assemble the package from its\n"
    "                          chunks and the missing ones as the shell would, and report\n"
    "                          it; falling back to the whole download counts as a failure\n"
    "  --timeout SECONDS       limit for the feed request and for the download (default 300;\n"
    "                          the shell itself waits as long as it takes)\n"
    "\n"
    "The trust store is the shell's: SSL_CERT_FILE and SSL_CERT_DIR, else the system's.\n"
    "Exit status: 0 when an update is offered (and, with --download, verified);\n"
    "1 when none is offered or the check, download or verification fails; 2 for bad\n"
    "arguments.\n";

namespace {

constexpr std::chrono::seconds default_timeout{300};

std::optional<config::PackagingKind> kind_of(std::string_view text)
{
    if (text == "appimage")
        return config::PackagingKind::AppImage;
    if (text == "deb")
        return config::PackagingKind::Deb;
    if (text == "rpm")
        return config::PackagingKind::Rpm;
    return std::nullopt;
}

std::string describe(const update::UpdateError& error)
{
    return std::string(update::kind_name(error.kind)) + ": " + error.message;
}

// The key of the entry the checker chose, for the report: the first candidate
// the answer has (a flat answer serves them all).
std::string chosen_key(const update::OfferedUpdate& offer, config::PackagingKind kind)
{
    const auto keys = update::candidate_platform_keys(kind);
    const auto platforms = offer.raw_json.find("platforms");
    if (platforms == offer.raw_json.end() || !platforms->is_object())
        return keys.front() + " (flat manifest)";
    for (const std::string& key : keys)
        if (platforms->contains(key))
            return key;
    return keys.front();
}

}  // namespace

std::expected<int, Failure> run_check(std::span<const std::string> args)
{
    auto options = read_options(args, {"kind", "current-version", "endpoint", "pubkey", "timeout", "installed"},
                                {"download", "help"});
    if (!options)
        return std::unexpected(usage_error(options.error()));
    std::optional<std::string> kind_text, current_text, endpoint, pubkey_arg, timeout_text, installed;
    bool download = false;
    for (const Option& option : *options) {
        if (option.name == "help") {
            std::cout << check_help;
            return 0;
        }
        if (option.name == "download") {
            download = true;
            continue;
        }
        std::optional<std::string>& slot = option.name == "kind"              ? kind_text
                                           : option.name == "current-version" ? current_text
                                           : option.name == "endpoint"        ? endpoint
                                           : option.name == "timeout"         ? timeout_text
                                           : option.name == "installed"       ? installed
                                                                              : pubkey_arg;
        if (slot)
            return std::unexpected(usage_error("--" + option.name + " given twice"));
        slot = option.value;
    }
    if (!kind_text)
        return std::unexpected(usage_error("--kind is required"));
    if (installed && !download)
        return std::unexpected(usage_error("--installed needs --download"));
    auto kind = kind_of(*kind_text);
    if (!kind)
        return std::unexpected(usage_error("unknown kind `" + *kind_text + "` (expected appimage, deb or rpm)"));

    // A tool in a release script must not hang on a stalled server, which
    // the shell, running in the background, can afford to.
    std::chrono::seconds timeout = default_timeout;
    if (timeout_text) {
        unsigned long seconds = 0;
        auto [end, error] = std::from_chars(timeout_text->data(), timeout_text->data() + timeout_text->size(), seconds);
        if (error != std::errc() || end != timeout_text->data() + timeout_text->size() || seconds == 0 ||
            seconds > 86400)
            return std::unexpected(usage_error("--timeout must be a number of seconds from 1 to 86400"));
        timeout = std::chrono::seconds(seconds);
    }

    auto current = base::Version::parse(current_text.value_or(TALLYVOX_VERSION));
    if (!current)
        return std::unexpected(
            Failure{"current version `" + current_text.value_or("") + "` does not parse: " + current.error()});

    std::string pubkey(config::deployment::update_pubkey);
    if (pubkey_arg) {
        auto loaded = load_public_key(*pubkey_arg);
        if (!loaded)
            return std::unexpected(Failure{loaded.error()});
        pubkey = std::move(*loaded);
    }

    // The same reading of the settings as at the shell's start, so that what
    // the shell refuses (an endpoint that is not https) is refused here too.
    nlohmann::json settings_json = {
        {"endpoints", nlohmann::json::array({endpoint.value_or(std::string(config::deployment::update_endpoint))})},
        {"pubkey", pubkey},
    };
    auto settings = update::read_update_settings(settings_json);
    if (!settings)
        return std::unexpected(Failure{"the shell would not start with these settings: " + settings.error()});

    // Only the feed request reads the checker; the paths it holds matter to
    // the installer, which this tool never runs.
    std::error_code path_error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", path_error);
    auto checker = update::build_update_checker(*settings, update::CheckerInputs{
                                                               .current_version = *current,
                                                               .app_name = "Tallyvox",
                                                               .executable_path = self,
                                                               .timeout = timeout,
                                                           });
    if (!checker) {
        std::cout << "check failed: " << describe(checker.error()) << '\n';
        return 1;
    }
    checker->packaging = *kind;

    std::cout << "asking " << settings->endpoints.front().href() << " as Tallyvox " << current->to_string() << " ("
              << *kind_text << ")\n";
    auto result = update::check(*checker);
    if (!result) {
        std::cout << "check failed: " << describe(result.error()) << '\n';
        return 1;
    }
    if (!*result) {
        std::cout << "no update offered: the feed has nothing newer than " << current->to_string() << '\n';
        return 1;
    }
    const update::OfferedUpdate& offer = **result;
    std::cout << "update offered: " << offer.version << " (installed " << offer.current_version << ")\n"
              << "  platform: " << chosen_key(offer, *kind) << '\n'
              << "  url: " << offer.download_url.href() << '\n';
    if (offer.pub_date)
        std::cout << "  date: " << *offer.pub_date << '\n';
    if (offer.notes)
        std::cout << "  notes: " << nlohmann::json(*offer.notes).dump() << '\n';
    if (offer.blockmap_url)
        std::cout << "  blockmap: " << offer.blockmap_url->href() << '\n';
    if (!download)
        return 0;

    update::OfferedUpdate bounded = offer;
    bounded.timeout = timeout;
    if (installed) {
        if (!offer.blockmap_url || *kind != config::PackagingKind::AppImage) {
            std::cout << "chunk path not taken: the entry names no block map, or the kind is not appimage\n";
            return 1;
        }
        bounded.installation_path = *installed;
        bounded.packaging = *kind;
        std::optional<std::string> fell_back;
        update::AssembleReport report;
        auto package = update::download_update(
            bounded, nullptr, nullptr,
            {.on_fallback = [&](std::string_view why) { fell_back = std::string(why); }, .report = &report});
        if (fell_back)
            std::cout << "chunk path failed: " << *fell_back << '\n';
        if (!package) {
            std::cout << "download failed: " << describe(package.error()) << '\n';
            return 1;
        }
        if (fell_back) {
            std::cout << "downloaded " << package->size() << " bytes whole; the signature verifies\n";
            return 1;
        }
        std::cout << "assembled " << package->size() << " bytes: " << report.chunks_reused << " chunks from "
                  << *installed << ", " << report.chunks_fetched << " fetched (" << report.bytes_fetched << " bytes in "
                  << report.requests << " requests); the signature verifies\n";
        return 0;
    }
    auto package = update::download_package(
        bounded, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!package) {
        std::cout << "download failed: " << describe(package.error()) << '\n';
        return 1;
    }
    std::cout << "downloaded " << package->size() << " bytes; the signature verifies\n";
    return 0;
}

}  // namespace release
