// tallyvox-release check: asks a feed as an installed shell of the given
// version and package kind would, with the shell's own checker, and can
// download and verify the package it would be offered.
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>

#include "base/http.h"
#include "base/semver.h"
#include "config/deployment.h"
#include "config/marker.h"
#include "packaging/release/commands.h"
#include "packaging/release/key_text.h"
#include "packaging/release/package_version.h"
#include "tallyvox/version.h"
#include "update/checker.h"
#include "update/client.h"
#include "update/download.h"
#include "update/manifest.h"
#include "update/range_download.h"

namespace release {

// TALLYVOX_VERSION is joined to the neighbouring literals when compiling, so it has to be a string
// literal macro. It is also the default that check_check_line parses.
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
    "  --download              also download the offered package and verify its signature,\n"
    "                          its binding to the offered version and KIND, and that the\n"
    "                          package's own version is the offered one\n"
    "  --installed FILE        with --download and an entry that names a block map: take\n"
    "                          FILE as the installed AppImage, assemble the package from its\n"
    "                          chunks and the missing ones as the shell would, and report\n"
    "                          it; falling back to the whole download counts as a failure\n"
    "  --timeout SECONDS       limit for the feed request and for the download (default 300;\n"
    "                          the shell itself waits as long as it takes)\n"
    "\n"
    "The trust store is the shell's: SSL_CERT_FILE and SSL_CERT_DIR, else the system's.\n"
    "Exit status: 0 when an update is offered (and, with --download, verified);\n"
    "1 when none is offered (the feed answers 204, or nothing newer); 2 when the\n"
    "check, the download or a verification fails, or the arguments are wrong. A\n"
    "failure is one line, with the feed's HTTP status where it answered.\n";

namespace {

// What a release script branches on.
constexpr int exit_offered = 0;
// Failure's default status is also 1, so a Failure built in this command without a status would
// tell a script that no update is offered. That is why each one here passes exit_failed or comes
// from usage_error.
constexpr int exit_no_update = 1;
constexpr int exit_failed = 2;
// Errors from bind_options and usage_error carry exit_usage, while the others here carry
// exit_failed. The help text promises one status for both, and this stops the build if the two
// constants drift apart.
static_assert(exit_failed == exit_usage, "bad arguments are a failure like any other");

constexpr std::chrono::seconds default_timeout{300};

// The options as typed, before any judgement. An empty optional means that the option was left
// out, which lets check_check_line fill in the default, and lets the binding refuse an option
// given twice.
struct CheckLine {
    std::optional<std::string> kind, current_version, endpoint, pubkey, timeout, installed;
    bool download = false;
};

// The checked form of the line, with defaults filled in. The steps after check_check_line read
// this alone and do not go back to the raw text.
struct CheckPlan {
    config::PackagingKind kind = config::PackagingKind::AppImage;
    // The kind as the user typed it, kept for the progress line because the enum has no text of
    // its own here.
    std::string kind_text;
    base::Version current;
    update::UpdateSettings settings;
    std::chrono::seconds timeout = default_timeout;
    bool download = false;
    // Set only together with download, since check_check_line refuses --installed without it. Its
    // presence selects the assembly from chunks over the whole download.
    std::optional<std::filesystem::path> installed;
};

// Matches exactly and in lower case: "deb" gives Deb, while "DEB" or ".deb" gives nullopt, which
// the caller turns into a usage error.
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

// A script around the tool waits for it; the shell, in the background, can
// afford to wait for ever.
std::expected<std::chrono::seconds, Failure> parse_timeout(const std::optional<std::string>& text)
{
    if (!text)
        return default_timeout;
    unsigned long seconds = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    // Each test catches something else: "" and "-5" fail to convert to an unsigned number, "10s"
    // stops before its end, and "0" and "86401" fall outside the range of one second to one day.
    if (error != std::errc() || end != text->data() + text->size() || seconds == 0 || seconds > 86400)
        return std::unexpected(usage_error("--timeout must be a number of seconds from 1 to 86400"));
    return std::chrono::seconds(seconds);
}

// Turns the raw line into a plan without touching the network, and stops at the first problem.
// Mistakes in the use of options become usage errors that point to --help; a version, key or
// settings that cannot be read become plain failures with the same exit status.
std::expected<CheckPlan, Failure> check_check_line(const CheckLine& line)
{
    if (!line.kind)
        return std::unexpected(usage_error("--kind is required"));
    if (line.installed && !line.download)
        return std::unexpected(usage_error("--installed needs --download"));
    CheckPlan plan;
    auto kind = kind_of(*line.kind);
    if (!kind)
        return std::unexpected(usage_error("unknown kind `" + *line.kind + "` (expected appimage, deb or rpm)"));
    plan.kind = *kind;
    plan.kind_text = *line.kind;
    auto timeout = parse_timeout(line.timeout);
    if (!timeout)
        return std::unexpected(timeout.error());
    plan.timeout = *timeout;
    // The build's own version goes through the same parser as one from the line, so both obey the
    // same rules.
    auto current = base::Version::parse(line.current_version.value_or(TALLYVOX_VERSION));
    if (!current)
        return std::unexpected(
            Failure{"current version `" + line.current_version.value_or("") + "` does not parse: " + current.error(),
                    exit_failed});
    plan.current = *current;
    // Starts from the configured key. It is replaced only when --pubkey is given, in which case
    // load_public_key has to succeed; a bad key does not fall back to the configured one.
    std::string pubkey(config::deployment::update_pubkey);
    if (line.pubkey) {
        auto loaded = load_public_key(*line.pubkey);
        if (!loaded)
            return std::unexpected(Failure{loaded.error(), exit_failed});
        pubkey = std::move(*loaded);
    }
    // The same reading of the settings as at the shell's start, so that what
    // the shell refuses (an endpoint that is not https) is refused here too.
    nlohmann::json settings = {
        {"endpoints",
         nlohmann::json::array({line.endpoint.value_or(std::string(config::deployment::update_endpoint))})},
        {"pubkey", pubkey},
    };
    // The settings name exactly one endpoint. feed_status and ask_feed rely on this when they take
    // the front of the list, so that the address printed is the one asked.
    auto read = update::read_update_settings(settings);
    if (!read)
        return std::unexpected(Failure{"the shell would not start with these settings: " + read.error(), exit_failed});
    plan.settings = std::move(*read);
    plan.download = line.download;
    if (line.installed)
        plan.installed = *line.installed;
    return plan;
}

// The status the feed answers, for a failure whose error does not carry it
// (the checker goes on past an answer outside 200-299 without recording it,
// and a manifest it refuses came with a status too).
std::string feed_status(const CheckPlan& plan)
{
    // This is a second request to the feed, built from the same settings and timeout as the check.
    // Whatever goes wrong with it gives an empty string, so the caller still reports its first
    // error, only without the status.
    auto request = update::client_request(
        plan.settings.endpoints.front().href(), update::with_default_accept({}, "application/json"),
        update::client_settings(plan.settings, {.timeout = plan.timeout}, update::CertificateCheck::AsConfigured));
    if (!request)
        return {};
    std::optional<long> status;
    auto outcome = base::http::get(*request, {.on_head =
                                                  [&](const base::http::ResponseHead& head) {
                                                      // Only the head is of interest: the status is copied
                                                      // out to the enclosing function, and no handler is
                                                      // set for the body.
                                                      status = head.status;
                                                      return false;
                                                  },
                                              .on_chunk = nullptr});
    if (!outcome || !status)
        return {};
    return " (the feed answers HTTP " + base::http::status_text(*status) + ")";
}

std::expected<std::optional<update::OfferedUpdate>, Failure> ask_feed(const CheckPlan& plan)
{
    // Only the feed request reads the checker; the paths it holds matter to
    // the installer, which this tool never runs.
    std::error_code path_error;
    // With the error code overload a failure does not throw but leaves self empty. path_error is
    // not looked at, because the check goes on without the path.
    auto self = std::filesystem::read_symlink("/proc/self/exe", path_error);
    // The kind given on the line stands in for that of a real installation, so any machine can ask
    // on behalf of any of the three package kinds.
    auto checker =
        update::build_update_checker(plan.settings, update::CheckerInputs{
                                                        .current_version = plan.current,
                                                        .executable_path = self,
                                                        .installation = {.kind = plan.kind, .app_name = "Tallyvox"},
                                                        .request = {.timeout = plan.timeout},
                                                    });
    if (!checker)
        return std::unexpected(Failure{"check failed: " + describe(checker.error()), exit_failed});
    // Ends with endl so that the line is flushed and visible before the check blocks, which may
    // last up to the timeout.
    std::cout << "asking " << plan.settings.endpoints.front().href() << " as Tallyvox " << plan.current.to_string()
              << " (" << plan.kind_text << ")" << std::endl;
    auto result = update::check(*checker);
    if (!result) {
        // Asked again only where the feed did answer: a transport failure
        // would make the second request wait as long as the first.
        const auto kind = result.error().kind;
        // These two kinds arise after an answer: no usable release was found, or a manifest was
        // refused. Another kind skips the second request, so the wait stays near one timeout, 300
        // seconds by default, instead of two.
        const bool answered =
            kind == update::UpdateErrorKind::NoReleaseFound || kind == update::UpdateErrorKind::InvalidManifest;
        const std::string status = answered ? feed_status(plan) : std::string();
        return std::unexpected(Failure{"check failed: " + describe(result.error()) + status, exit_failed});
    }
    // The result has two levels: an error means that the check failed, and an empty optional
    // inside a success means that nothing newer is offered. The caller gives these different exit
    // statuses.
    return std::move(*result);
}

// The key of the entry the checker chose, for the report: the first candidate
// the answer has (a flat answer serves them all).
std::string chosen_key(const update::OfferedUpdate& offer, config::PackagingKind kind)
{
    // The order of the keys matters, as the first match wins. For deb, a manifest with both
    // linux-x86_64-deb and linux-x86_64 reports the former, and one with only linux-x86_64 reports
    // that.
    const auto keys = update::candidate_platform_keys(kind);
    const auto platforms = offer.release.raw_json.find("platforms");
    // Without an object under "platforms" there is no key to look up, so the first candidate is
    // shown with a note that the manifest is flat.
    if (platforms == offer.release.raw_json.end() || !platforms->is_object())
        return keys.front() + " (flat manifest)";
    for (const std::string& key : keys)
        if (platforms->contains(key))
            return key;
    // Reached only when the platforms object holds none of the candidates; the report then shows
    // the most specific key.
    return keys.front();
}

// Prints the offer for a reader or a log. Date, notes and block map are optional in the manifest
// and get a line only when present.
void report_offer(const update::OfferedUpdate& offered, const CheckPlan& plan)
{
    const update::ReleaseOffer& offer = offered.release;
    std::cout << "update offered: " << offer.version << " (installed " << offer.current_version << ")\n"
              << "  platform: " << chosen_key(offered, plan.kind) << '\n'
              << "  url: " << offer.download_url.href() << '\n';
    if (offer.pub_date)
        std::cout << "  date: " << *offer.pub_date << '\n';
    // Written as a JSON string, so quotes and line breaks are escaped and notes of several lines
    // stay on one line of the report.
    if (offer.notes)
        std::cout << "  notes: " << nlohmann::json(*offer.notes).dump() << '\n';
    if (offer.blockmap_url)
        std::cout << "  blockmap: " << offer.blockmap_url->href() << '\n';
    // Flushed here because a download may follow, and the offer should be readable while it runs.
    std::cout.flush();
}

// Keeps the status in one place for the download steps; Failure's default of 1 would read as "no
// update offered".
Failure download_failure(std::string message)
{
    return Failure{std::move(message), exit_failed};
}

// The package as an installed AppImage assembles it from `installed` and
// the chunks it lacks; falling back to the whole download is a failure here.
std::expected<std::vector<std::uint8_t>, Failure> assemble(update::OfferedUpdate offer, const CheckPlan& plan)
{
    // Without a block map or an AppImage there is nothing to assemble from, so the request is
    // refused before any download starts. The caller must have made sure that plan.installed is
    // set, as it is dereferenced next.
    if (!offer.release.blockmap_url || plan.kind != config::PackagingKind::AppImage)
        return std::unexpected(
            download_failure("chunk path not taken: the entry names no block map, or the kind is not appimage"));
    // The offer was passed by value, so pointing its installation at the user's file changes this
    // copy alone.
    offer.installation.path = *plan.installed;
    offer.installation.kind = plan.kind;
    std::optional<std::string> fell_back;
    update::AssembleReport report;
    // The fallback callback and the report both write to locals of this function. fell_back stays
    // empty as long as the chunk path holds, which makes it the sign of success looked at below,
    // beside the package itself.
    auto package = update::download_update(
        offer, nullptr, nullptr,
        {.on_fallback = [&](std::string_view why) { fell_back = std::string(why); }, .report = &report});
    // Printed before the package is looked at, so the reason for the fallback is shown even if the
    // whole download then failed too.
    if (fell_back)
        std::cout << "chunk path failed: " << *fell_back << '\n';
    if (!package)
        return std::unexpected(download_failure("download failed: " + describe(package.error())));
    // A package did arrive here, but not from chunks. Returning it would hide a broken block map
    // behind a working download, so the size is reported and the command ends with the failure
    // status.
    if (fell_back)
        return std::unexpected(
            download_failure("downloaded " + std::to_string(package->size()) + " bytes whole; the signature verifies"));
    std::cout << "assembled " << package->size() << " bytes: " << report.chunks_reused << " chunks from "
              << plan.installed->string() << ", " << report.chunks_fetched << " fetched (" << report.bytes_fetched
              << " bytes in " << report.requests << " requests); the signature verifies\n";
    return std::move(*package);
}

// Fetches the package by one of two ways and then puts both through the same version check, so
// --installed changes how the bytes are gathered but not what is demanded of them.
std::expected<void, Failure> download(const update::OfferedUpdate& offer, const CheckPlan& plan)
{
    // A copy, because the offer is const and the time limit has to be set on its request. Both
    // ways of downloading use this copy.
    update::OfferedUpdate bounded = offer;
    bounded.request.timeout = plan.timeout;
    std::vector<std::uint8_t> package;
    if (plan.installed) {
        auto assembled = assemble(bounded, plan);
        if (!assembled)
            return std::unexpected(assembled.error());
        package = std::move(*assembled);
    } else {
        // Both callbacks do nothing: this command shows no progress and needs only the finished
        // bytes.
        auto downloaded = update::download_package(
            bounded, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
        if (!downloaded)
            return std::unexpected(download_failure("download failed: " + describe(downloaded.error())));
        package = std::move(*downloaded);
        std::cout << "downloaded " << package.size() << " bytes; the signature verifies\n";
    }
    auto version = base::Version::parse(offer.release.version);
    if (!version)
        return std::unexpected(download_failure("the offered version " + offer.release.version + " does not parse"));
    // Compares the version inside the package with the offered one. A package of 1.2.2 listed as
    // 1.2.3 fails here even though its bytes downloaded without an error.
    if (auto versioned = check_package_version("the package", package, *version); !versioned)
        return std::unexpected(download_failure("download failed: " + versioned.error()));
    std::cout << "the package is version " << offer.release.version << " itself\n";
    return {};
}

}  // namespace

// Runs the stages in order, each needing the one before: read the line, make the plan, ask the
// feed, report the offer, and download if asked. The first failure ends the run and is returned
// for main to report.
std::expected<int, Failure> run_check(std::span<const std::string> args)
{
    CheckLine line;
    // The table holds pointers into line, so line must be declared first and stay in place while
    // the options are bound.
    const OptionSpec table[] = {
        {"kind", &line.kind},         {"current-version", &line.current_version},
        {"endpoint", &line.endpoint}, {"pubkey", &line.pubkey},
        {"timeout", &line.timeout},   {"installed", &line.installed},
        {"download", &line.download},
    };
    auto help = bind_options_or_help(args, table);
    if (!help)
        return std::unexpected(help.error());
    if (*help) {
        std::cout << check_help;
        return 0;
    }
    auto plan = check_check_line(line);
    if (!plan)
        return std::unexpected(plan.error());
    auto offer = ask_feed(*plan);
    if (!offer)
        return std::unexpected(offer.error());
    // The outer value was tested above; this tests the optional inside it. An empty one is a
    // regular answer, so it goes to standard output with a status of its own and not through
    // Failure.
    if (!*offer) {
        std::cout << "no update offered: the feed has nothing newer than " << plan->current.to_string() << '\n';
        return exit_no_update;
    }
    report_offer(**offer, *plan);
    if (plan->download)
        if (auto downloaded = download(**offer, *plan); !downloaded)
            return std::unexpected(downloaded.error());
    // Reached only with an offer in hand and, when --download was given, after the package passed
    // its checks, so a script may take 0 to mean both.
    return exit_offered;
}

}  // namespace release
