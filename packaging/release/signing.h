// What `sign` and `publish` share: the release secret key opened as a key
// (a file nobody else can own or change, the process closed to core dumps and
// debuggers before the key is unlocked, the password asked once), and
// signatures bound to their release and verified before anyone sees them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/semver.h"
#include "packaging/release/arguments.h"
#include "packaging/release/secret_key.h"

namespace release {

struct KeyInputs {
    std::filesystem::path key_file;
    std::optional<int> password_fd;         // else the terminal
    std::optional<std::string> public_key;  // base64: refuse any other key
};

// Refused: a key file another user owns, or that group or others can write.
// Core dumps and ptrace are turned off for the rest of the process before the
// key file is read; its bytes are wiped once the key is unlocked.
std::expected<SecretKey, Failure> open_release_key(const KeyInputs& inputs);

// Turns core dumps (RLIMIT_CORE 0) and ptrace attachment (PR_SET_DUMPABLE 0)
// off for this process.
std::expected<void, Failure> close_process_to_dumps();

// The .minisig text for a package published as `version` under `file_name`,
// with the trusted comment that binds the two; verified as the shell will
// verify it, with `public_key` (base64) when given, else with the key's own
// public half, before it is returned.
std::expected<std::string, Failure> bound_signature(std::span<const std::uint8_t> bytes, std::string_view file_name,
                                                    const base::Version& version, const SecretKey& key,
                                                    SigningMode mode,
                                                    const std::optional<std::string>& public_key = std::nullopt);

// A name that can go into the one-line trusted comment.
std::expected<void, Failure> check_signable_name(const std::filesystem::path& package);

}  // namespace release
