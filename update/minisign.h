// Minisign signature verification of update packages: the configured public
// key and the release signature both arrive as base64 of the files' texts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "update/update.h"

namespace update {

// Strict standard base64 ("=" padding required, no white space) whose result
// must be valid UTF-8. Base64Error with the decoder's text, or
// SignatureEncodingError for bytes that are not UTF-8.
Result<std::string> decode_base64_text(std::string_view text);

struct MinisignPublicKey {
    std::array<std::uint8_t, 2> algorithm{};
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class SignatureMode { Legacy, Prehashed };  // "Ed" over the bytes, "ED" over their BLAKE2b-512

struct MinisignSignature {
    SignatureMode mode = SignatureMode::Prehashed;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// Parse the decoded texts of a public-key file and a signature file. Errors are
// SignatureError with the fixed minisign texts.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks `package` against the release signature with the configured key. The
// key is decoded and parsed first, so a broken configuration is what gets
// reported even when the signature is broken too.
Result<void> verify_package_signature(std::span<const std::uint8_t> package, std::string_view release_signature,
                                      std::string_view pubkey);

}  // namespace update
