// The release tool's commands. Each returns the exit status, or the failure
// that main reports as one line on standard error.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "packaging/release/arguments.h"

namespace release {

extern const char* const manifest_help;
extern const char* const check_help;
extern const char* const blockmap_help;
extern const char* const sign_help;
extern const char* const rollout_help;

std::expected<int, Failure> run_manifest(std::span<const std::string> args);
std::expected<int, Failure> run_check(std::span<const std::string> args);
std::expected<int, Failure> run_blockmap(std::span<const std::string> args);
std::expected<int, Failure> run_sign(std::span<const std::string> args);
std::expected<int, Failure> run_rollout(std::span<const std::string> args);

}  // namespace release
