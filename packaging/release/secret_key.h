// The release secret key as minisign stores it, and signatures made with it
// in minisign's format, so that `minisign -V` and the shell verify them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace release {

// A secret key file read but not yet unlocked.
struct LockedSecretKey {
    bool encrypted = false;  // kdf "Sc" (scrypt) rather than none
    std::array<std::uint8_t, 32> salt{};
    std::uint64_t opslimit = 0, memlimit = 0;
    std::array<std::uint8_t, 104> keynum{};  // key id, secret key and checksum, encrypted or not
};

// The unlocked key. Its bytes are wiped when it goes.
class SecretKey {
public:
    SecretKey() = default;
    ~SecretKey();
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&&) = delete;

    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> secret{};  // Ed25519: seed, then the public key

    // The matching public-key file's text.
    std::string public_key_text() const;
};

// Reads the text of a minisign secret-key file: an untrusted comment line
// and the base64 of the key record. The message says what is wrong.
std::expected<LockedSecretKey, std::string> parse_secret_key(std::string_view text);

// Decrypts the key with `password` (ignored for a key without a password) and
// checks it: a wrong password shows as a checksum that does not match.
std::expected<SecretKey, std::string> unlock_secret_key(const LockedSecretKey& locked, std::string_view password);

enum class SigningMode { Prehashed, Legacy };

// The text of a .minisig file for `bytes`, with `trusted_comment` (one line).
std::string signature_text(std::span<const std::uint8_t> bytes, const SecretKey& key, std::string_view trusted_comment,
                           SigningMode mode);

}  // namespace release
