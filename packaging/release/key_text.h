// The key and signature texts as the release feed and the shell carry them:
// base64 of a minisign public-key file, base64 of a .minisig file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace release {

// At most `limit` bytes: a longer file (or one that never ends, like a pipe
// or /dev/zero) is an error naming the limit, so that no input can exhaust
// the memory of the tool.
inline constexpr std::uint64_t max_key_file_bytes = 64 * 1024;
std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& file,
                                                                 std::uint64_t limit);

// A public key given as a minisign.pub file, a file holding its base64, or the
// base64 itself; checked to be a minisign Ed25519 key. The result is the
// base64 form the shell is configured with.
std::expected<std::string, std::string> load_public_key(std::string_view given);

// A .minisig file, checked to be a minisign signature; the result is the
// base64 of its text, the manifest's "signature".
std::expected<std::string, std::string> load_signature(const std::filesystem::path& file);

}  // namespace release
