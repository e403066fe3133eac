// The release tool's commands. Each returns the exit status, or the failure
// that main reports as one line on standard error.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/release/arguments.h"

namespace release {

extern const char* const manifest_help;
extern const char* const check_help;
extern const char* const blockmap_help;
extern const char* const sign_help;
extern const char* const rollout_help;
extern const char* const publish_help;

std::expected<int, Failure> run_manifest(std::span<const std::string> args);
std::expected<int, Failure> run_check(std::span<const std::string> args);
std::expected<int, Failure> run_blockmap(std::span<const std::string> args);
std::expected<int, Failure> run_sign(std::span<const std::string> args);
std::expected<int, Failure> run_rollout(std::span<const std::string> args);
std::expected<int, Failure> run_publish(std::span<const std::string> args);

// The block map file of `package` (named `shown` in messages), read back with
// the shell's own reader before it is returned. With the previous release's
// AppImage as `previous`, the map carries the file deltas against it.
std::expected<std::vector<std::uint8_t>, Failure> blockmap_file(std::span<const std::uint8_t> package,
                                                                std::string_view shown,
                                                                std::span<const std::uint8_t> previous = {});

}  // namespace release
