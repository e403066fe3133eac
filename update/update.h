// The records that travel through an update: the settings read from the
// "updater" plug-in entry, the request options and the installation that a
// check is given, the offered update that it produces from them, and the one
// error type that checking, downloading and installing all return.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/semver.h"
#include "base/url.h"
#include "config/marker.h"
#include "tallyvox/version.h"

namespace update {

enum class UpdateErrorKind {
    // Checking the release feed.
    NoEndpointsConfigured,
    IoError,
    InvalidManifest,
    NoReleaseFound,
    InvalidEndpointUrl,
    HttpClientError,
    PlatformKeyMissing,
    NoMatchingPlatform,
    // Download and signature verification.
    DownloadStatusError,
    Base64Error,
    SignatureEncodingError,
    SignatureError,
    SignatureBindingError,  // a signed package bound to another release or installation kind
    // Installation.
    InvalidPackageFormat,
    NoTemporaryDirectory,
    PackageInstallerFailed,
    TempDirOnOtherDevice,
    AppImageNotInArchive,
};

// The kind's name as written in code, for messages and tests ("NoMatchingPlatform").
std::string_view kind_name(UpdateErrorKind kind);

struct UpdateError {
    UpdateErrorKind kind;
    std::string message;

    // A system error: the failing call's name and the errno text.
    static UpdateError io(std::string_view what, int errno_value);
};

template <typename T>
using Result = std::expected<T, UpdateError>;

// Header multimap: names compared case-insensitively by whoever looks them up.
using Headers = std::vector<std::pair<std::string, std::string>>;

// What the "updater" entry of the plug-in settings holds.
struct UpdateSettings {
    std::vector<base::Url> endpoints;
    std::string pubkey;
    std::optional<nlohmann::json> windows;
    bool dangerous_insecure_transport_protocol = false;
    bool dangerous_accept_invalid_certs = false;
    bool dangerous_accept_invalid_hostnames = false;
};

// Reads and validates the settings; the message is the reason only, the caller
// adds which entry it came from.
std::expected<UpdateSettings, std::string> read_update_settings(const nlohmann::json& value);

// The product token sent as User-Agent by the feed request and the download.
inline constexpr std::string_view user_agent = "tallyvox-updater/" TALLYVOX_VERSION;

// How the update service's own requests are made, beside what the settings
// say: extra headers, an overall time-out, a proxy. This application leaves
// them unset; the checker takes them from its inputs and hands them on to the
// offer, whose downloads use them too.
struct RequestOptions {
    Headers headers;
    std::optional<std::chrono::nanoseconds> timeout;
    std::optional<std::string> proxy;
    bool no_proxy = false;
};

// The installation an update replaces and how: its kind (which selects the
// installer, the platform keys and what a signature's binding must fit), its
// path, and what the restart into the new version needs.
struct Installation {
    // The running executable's marker by default.
    config::PackagingKind kind = config::packaging_kind();
    // The AppImage file, or the executable of a package installation.
    std::filesystem::path path;
    std::string app_name;
    std::vector<std::string> installer_args;
    std::vector<std::string> process_args;
    std::function<void()> on_before_exit;
};

// The release a feed offers, as its manifest and this installation's entry
// in it describe it.
struct ReleaseOffer {
    std::string version;          // release version text, no leading "v"
    std::string current_version;  // current version text
    std::optional<std::string> pub_date;
    std::optional<std::string> notes;
    base::Url download_url;
    std::string signature;  // base64 of the .minisig text
    // The package's block map, when the feed publishes one: AppImage
    // installations then fetch only the chunks they lack.
    std::optional<base::Url> blockmap_url;
    nlohmann::json raw_json;
    std::string target = "linux";
};

// What a check hands to the download and the installer: the release, the
// installation it is for, and the settings and request options it was found
// with, each kept whole rather than copied field by field.
struct OfferedUpdate {
    ReleaseOffer release;
    Installation installation;
    UpdateSettings settings;
    RequestOptions request;
};

}  // namespace update
