// The records that travel through an update: the settings read from the
// "updater" plug-in entry, the offered update that a check produces, and the
// one error type that checking, downloading and installing all return.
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

struct OfferedUpdate {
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

    UpdateSettings settings;
    Headers headers;
    std::optional<std::chrono::nanoseconds> timeout;
    std::optional<std::string> proxy;
    bool no_proxy = false;
    std::vector<std::string> installer_args;
    std::vector<std::string> process_args;
    std::filesystem::path installation_path;
    std::string app_name;
    std::function<void()> on_before_exit;
    // The installation's kind, which a signature's binding must fit; the
    // running executable's marker by default.
    config::PackagingKind packaging = config::packaging_kind();
};

}  // namespace update
