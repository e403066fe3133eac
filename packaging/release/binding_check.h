// What the manifest command demands of a signature's trusted comment: the
// binding to the release's version that the shell compares with the offer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/semver.h"
#include "packaging/release/arguments.h"

namespace release {

enum class UnboundSignatures { Refused, Allowed };

// `signature` is the manifest's base64 of the .minisig text, already known to
// parse. Refused: a comment without the binding (unless allowed), a binding
// to another version than `version` (always), and a bound file name that
// the installations reading a kind's own `platform_key` would refuse.
std::expected<void, Failure> check_signature_binding(std::string_view platform_key, std::string_view signature_file,
                                                     std::string_view signature, const base::Version& version,
                                                     UnboundSignatures unbound);

}  // namespace release
