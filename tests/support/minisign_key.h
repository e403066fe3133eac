// A minisign key pair made by Debian's minisign for one test, and signatures
// in the form the release feed carries them (base64 of the .minisig text).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "tests/support/files.h"
#include "tests/support/test_servers.h"

namespace test_support {

enum class SignatureMode { Prehashed, Legacy };

class MinisignKey {
public:
    // Makes a new key pair without a password; throws std::runtime_error on failure.
    MinisignKey();

    const std::filesystem::path& public_key_file() const { return public_key_; }
    const std::filesystem::path& secret_key_file() const { return secret_key_; }
    // The public-key file's text, and its base64 (the configured "pubkey").
    std::string public_key_text() const;
    std::string pubkey_base64() const;

    // The .minisig text for `file` or `bytes`, with `trusted_comment` when
    // one is given (minisign writes its own default comment otherwise).
    std::string signature_text(const std::filesystem::path& file, SignatureMode mode = SignatureMode::Prehashed,
                               const std::string& trusted_comment = {}) const;
    std::string signature_text(std::span<const std::uint8_t> bytes, SignatureMode mode = SignatureMode::Prehashed,
                               const std::string& trusted_comment = {}) const;
    // base64 of signature_text(), as a manifest's "signature".
    std::string signature_base64(std::span<const std::uint8_t> bytes,
                                 SignatureMode mode = SignatureMode::Prehashed) const;

private:
    TempDir dir_;
    std::filesystem::path public_key_, secret_key_;
};

// A manifest's "signature" for `file` by an existing key without a password
// (the development key a shell variant trusts): the .minisig text, written
// beside the file as `file`.minisig, in base64. minisign writes its default
// trusted comment unless one is given. Throws std::runtime_error on failure.
std::string feed_signature(const std::filesystem::path& secret_key, const std::filesystem::path& file,
                           const std::string& trusted_comment = {});

// The bytes as a file (see files.h for reading and writing text).
void write_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);

}  // namespace test_support
