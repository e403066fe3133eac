// Which release of a manifest this installation is offered when the manifest
// rolls its release out to a share of installations.
//
// Each installation has a position from 0 up to 100 for each offered version:
// a keyed BLAKE2b hash of the machine id (keyed by the application identifier)
// and the version. It is inside the share when its position is below it. The
// position is computed afresh at every check from what the machine already
// holds: nothing is stored, nothing is sent, and the feed cannot tell which
// installations it picked. A new version gives every machine a new position,
// so the early share is not the same machines every time.
//
// These are pure functions of the machine id and the clock, so that a fleet of
// made-up machines can be run through the very decision the shell makes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/semver.h"
#include "update/manifest.h"

namespace update {

// Where the machine id is, in the order it is looked for.
inline constexpr std::string_view machine_id_files[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// The machine id in `text` as those files hold it: 32 hexadecimal digits and
// at most one line feed, in lower case. Nothing for anything else: an empty
// file, "uninitialized", a truncated or padded id.
std::optional<std::string> parse_machine_id(std::string_view text);

// The first well-formed machine id of `files`; nothing when none is readable
// and well-formed.
std::optional<std::string> read_machine_id(std::span<const std::filesystem::path> files);
// The same for the machine's own files (machine_id_files).
std::optional<std::string> read_machine_id();

// The share of installations (0 to 100) that `rollout` offers its release to
// at `now`.
double rollout_share(const Rollout& rollout, std::chrono::system_clock::time_point now);

// The position (in [0, 100)) of the machine with the well-formed `machine_id`
// for `version`, keyed by `app_identifier`.
double rollout_position(std::string_view machine_id, std::string_view app_identifier, const base::Version& version);

// Who asks: the machine id as read_machine_id gives it (none when it has
// none), and the application identifier that keys the positions.
struct RolloutInstallation {
    std::optional<std::string> machine_id;
    std::string_view app_identifier;
};

// Whether the installation is inside the share of `rollout` for `version` at
// `now`. Without a machine id it is inside only once the share is 100.
bool inside_rollout(const Rollout& rollout, const RolloutInstallation& installation, const base::Version& version,
                    std::chrono::system_clock::time_point now);

enum class OfferedRelease {
    Release,   // the top-level release: no rollout, or inside its share
    Previous,  // outside the share, and the manifest names a previous release
    Nothing,   // outside the share, and no previous release
};

// The release of `manifest` this installation is to be judged for (newer,
// platform entry, signature and binding are the checker's rules, the same for
// either release).
OfferedRelease choose_offered_release(const ReleaseManifest& manifest, const RolloutInstallation& installation,
                                      std::chrono::system_clock::time_point now);

}  // namespace update
