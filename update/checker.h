// The update checker: asks the release feed's endpoints in turn for a release
// manifest and turns a newer release into an offered update.
#pragma once

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/semver.h"
#include "config/context.h"
#include "config/marker.h"
#include "update/manifest.h"
#include "update/rollout.h"
#include "update/update.h"

namespace update {

inline constexpr std::string_view checker_target = "linux";
inline constexpr std::string_view checker_arch = "x86_64";

// A release manifest is about 1 KiB. A successful answer with a longer body is
// refused (HttpClientError) rather than held in memory, so that a feed whose
// body never ends cannot grow the shell without bound.
inline constexpr std::size_t max_feed_body_bytes = std::size_t{1} << 20;

// Decides whether `release` should be offered over `current`.
using VersionComparator = std::function<bool(const base::Version& current, const ReleaseManifest& release)>;

// What the application gives the checker besides the settings.
struct CheckerInputs {
    base::Version current_version;
    // The canonical path of the running executable, recorded at process start;
    // none when it could not be found, with the errno of that attempt.
    std::optional<std::filesystem::path> executable_path;
    int executable_path_errno = ENOENT;
    // Its path is "APPIMAGE" at process start when set; empty means the
    // executable path.
    Installation installation;
    // What a manifest's rollout is decided by: the application identifier
    // that keys the machine's positions, the machine id (read only when a
    // manifest has a rollout) and the clock a schedule is read by.
    std::string app_identifier{config::application_identifier};
    std::function<std::optional<std::string>()> machine_id = [] { return read_machine_id(); };
    std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;

    // Optional settings; this application leaves them unset.
    std::optional<std::string> target;  // platform-key override
    RequestOptions request;
    VersionComparator version_comparator;
};

struct UpdateChecker {
    UpdateSettings settings;  // endpoints in configuration order
    base::Version current_version;
    std::string arch{checker_arch};
    std::string target{checker_target};
    std::optional<std::string> target_override;
    RequestOptions request;
    VersionComparator version_comparator;
    std::filesystem::path executable_path;
    // Its kind is the one the platform keys and the bundle-type placeholder
    // come from.
    Installation installation;
    std::string app_identifier;
    std::function<std::optional<std::string>()> machine_id;
    std::function<std::chrono::system_clock::time_point()> clock;
};

// NoEndpointsConfigured or IoError.
Result<UpdateChecker> build_update_checker(const UpdateSettings& settings, CheckerInputs inputs);

// Asks the endpoints; no value means no newer release. With a rollout in the
// manifest, an installation outside its share is judged for the previous
// release instead, by the same rules, or offered nothing when there is none.
// Blocks the calling thread for the network waits, so run it on a worker.
Result<std::optional<OfferedUpdate>> check(const UpdateChecker& checker);

// Whether `release` ranks strictly above `current` (or what the checker's own
// comparator says).
bool is_newer(const UpdateChecker& checker, const ReleaseManifest& release);

}  // namespace update
