// The manifest command's options for a staged rollout: the "rollout" member
// (--rollout-percent, --rollout-start with --rollout-days) and the "previous"
// release taken from an earlier manifest (--previous), which the installations
// outside the rollout's share are offered instead.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/semver.h"
#include "packaging/release/arguments.h"
#include "packaging/release/binding_check.h"

namespace release {

extern const char* const rollout_options_help;

struct RolloutOptions {
    std::optional<std::string> percent, start, days, previous;
};

// The rows of a command's option table that read these options into `options`.
std::array<OptionSpec, 4> rollout_option_rows(RolloutOptions& options);

// A percent as the tool takes it: a decimal number from 0 to 100.
std::expected<double, Failure> parse_percent(std::string_view text, std::string_view option);

// A percent as the manifest carries it: "25", "12.5".
nlohmann::ordered_json percent_value(double percent);

// Adds "rollout" and "previous" to `manifest` (of `version`) as the options
// ask. The previous manifest is read with the shell's own reader and refused
// when the shell would refuse it, when its release is not older than
// `version`, or when its signatures are by another key than `pubkey` (when
// given) or not bound to its version (unless `unbound` allows it).
std::expected<void, Failure> add_rollout_members(const RolloutOptions& options, const base::Version& version,
                                                 const std::optional<std::string>& pubkey, UnboundSignatures unbound,
                                                 nlohmann::ordered_json& manifest);

}  // namespace release
