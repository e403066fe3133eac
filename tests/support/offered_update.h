// The offered update that the download tests start from: release 0.3.0 over
// an installed 0.2.5 AppImage, its package (and block map) at URLs of a test
// server, signed by a key of the test's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "update/update.h"

namespace test_support {

struct OfferedPackage {
    std::string url;
    std::optional<std::string> blockmap_url;
    std::string signature;  // base64 of the .minisig text
    std::string pubkey;     // base64 of the public key file
    // The installed AppImage the chunk path reads; none for a whole download.
    std::filesystem::path installed;
};

update::OfferedUpdate offered_update(const OfferedPackage& package);

}  // namespace test_support
