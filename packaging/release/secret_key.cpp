#include "packaging/release/secret_key.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "base/base64.h"

namespace release {
namespace {

// The key record after the comment line: signature algorithm "Ed", key
// derivation "Sc" (scrypt) or two zero bytes (none), checksum "B2"
// (BLAKE2b-256), the scrypt salt, opslimit and memlimit (little-endian), and
// the 104 bytes of key id, secret key and checksum, XORed with the scrypt
// output when there is a password.
constexpr std::size_t record_length = 2 + 2 + 2 + 32 + 8 + 8 + 104;
// The checksum closes the 104 encrypted bytes: 8 of key id, 64 of secret key, then these 32.
constexpr std::size_t checksum_length = 32;
constexpr std::size_t prehash_length = 64;  // BLAKE2b-512

// Far above what minisign itself chooses (1 GiB and 2^25), so that no key
// it made is refused, but a damaged record cannot make us try for hours or
// ask for more memory than a machine has.
constexpr std::uint64_t max_memlimit = std::uint64_t{8} << 30;
// This is 2^32, or 128 times the 2^25 named above. The limit itself still passes, as
// parse_secret_key refuses only larger values.
constexpr std::uint64_t max_opslimit = std::uint64_t{1} << 32;

constexpr std::string_view comment_prefix = "untrusted comment:";
constexpr std::string_view public_key_comment = "untrusted comment: minisign public key ";
constexpr std::string_view signature_comment = "untrusted comment: signature from tallyvox-release secret key";

// Starts at the last byte, the most significant one, and shifts each further byte in below it. The
// bytes 01 02 followed by six zeros give 2 * 256 + 1 = 513, whatever the byte order of the
// machine.
std::uint64_t little_endian(std::span<const std::uint8_t, 8> bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = 8; i-- > 0;)
        value = value << 8 | bytes[i];
    return value;
}

bool sodium_ready()
{
    // The static runs sodium_init once and keeps its result. A return of 1 means the library was
    // already initialised, so only a negative value counts as failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string hex_key_id(const std::array<std::uint8_t, 8>& id)
{
    // minisign prints the id as a little-endian number in upper-case hex.
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // Walks from the last byte to the first and writes two digits for each, so leading zeros stay
    // and the text has 16 characters. An id whose last byte is 0x0A begins with "0A".
    for (std::size_t i = id.size(); i-- > 0;) {
        text += digits[id[i] >> 4];
        text += digits[id[i] & 15];
    }
    return text;
}

// Wipes a buffer of secret bytes when it goes.
struct Wiped {
    std::span<std::uint8_t> bytes;
    ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

SecretKey::~SecretKey()
{
    sodium_memzero(secret.data(), secret.size());
}

// Moving a std::array copies its bytes, so the source would keep a second copy of the secret if it
// were not wiped here. The key id is not secret and stays.
SecretKey::SecretKey(SecretKey&& other) noexcept : key_id(other.key_id), secret(other.secret)
{
    sodium_memzero(other.secret.data(), other.secret.size());
}

std::string SecretKey::public_key_text() const
{
    std::vector<std::uint8_t> record = {'E', 'd'};
    record.insert(record.end(), key_id.begin(), key_id.end());
    // The second half of `secret` is the public key, so the record has 2 + 8 + 32 = 42 bytes and
    // none of them comes from the seed.
    record.insert(record.end(), secret.begin() + 32, secret.end());
    return std::string(public_key_comment) + hex_key_id(key_id) + "\n" + base::base64_encode(record) + "\n";
}

std::expected<LockedSecretKey, std::string> parse_secret_key(std::string_view text)
{
    const auto first_end = text.find('\n');
    if (first_end == std::string_view::npos || !text.starts_with(comment_prefix))
        return std::unexpected("it does not start with an untrusted comment line");
    std::string_view line = text.substr(first_end + 1);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    auto record = base::base64_decode(line);
    if (!record)
        return std::unexpected("its key line is not base64: " + record.error().message());
    if (record->size() != record_length)
        return std::unexpected("its key record has " + std::to_string(record->size()) + " bytes instead of " +
                               std::to_string(record_length));
    const auto& r = *record;
    if (r[0] != 'E' || r[1] != 'd')
        return std::unexpected("it is not an Ed25519 key");
    LockedSecretKey key;
    if (r[2] == 'S' && r[3] == 'c')
        key.encrypted = true;
    else if (r[2] != 0 || r[3] != 0)
        return std::unexpected("its key derivation is neither scrypt nor none");
    if (r[4] != 'B' || r[5] != '2')
        return std::unexpected("its checksum is not BLAKE2b");
    std::copy_n(r.begin() + 6, 32, key.salt.begin());
    key.opslimit = little_endian(std::span<const std::uint8_t, 8>(r.data() + 38, 8));
    key.memlimit = little_endian(std::span<const std::uint8_t, 8>(r.data() + 46, 8));
    std::copy_n(r.begin() + 54, 104, key.keynum.begin());
    // For a key without a password the record holds the secret key itself.
    sodium_memzero(record->data(), record->size());
    if (key.encrypted && (key.opslimit > max_opslimit || key.memlimit > max_memlimit))
        return std::unexpected("its scrypt limits are beyond what any minisign key uses");
    return key;
}

std::expected<SecretKey, std::string> unlock_secret_key(const LockedSecretKey& locked, std::string_view password)
{
    if (!sodium_ready())
        return std::unexpected("libsodium cannot be initialised");
    // Works on a copy, so `locked` stays as it was and can be tried again with another password.
    std::array<std::uint8_t, 104> plain = locked.keynum;
    Wiped wipe_plain{plain};
    if (locked.encrypted) {
        std::array<std::uint8_t, 104> stream{};
        Wiped wipe_stream{stream};
        // A wrong password does not fail here: it gives a different stream, and the checksum below
        // shows it. A non-zero result means the derivation itself could not run.
        if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(), password.size(),
                                               locked.salt.data(), locked.opslimit,
                                               static_cast<std::size_t>(locked.memlimit)) != 0)
            return std::unexpected("the key cannot be derived from the password (out of memory?)");
        for (std::size_t i = 0; i < plain.size(); ++i)
            plain[i] ^= stream[i];
    }

    SecretKey key;
    std::copy_n(plain.begin(), 8, key.key_id.begin());
    std::copy_n(plain.begin() + 8, 64, key.secret.begin());
    // The checksum starts at 72, after 8 bytes of id and 64 of secret key.
    const std::span<const std::uint8_t> stored_checksum(plain.data() + 72, checksum_length);

    std::array<std::uint8_t, checksum_length> checksum{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, checksum.size());
    // The hash covers the algorithm letters, the id and the secret key in this order, 2 + 8 + 64 =
    // 74 bytes. Another order gives another checksum.
    const std::uint8_t algorithm[2] = {'E', 'd'};
    crypto_generichash_update(&state, algorithm, sizeof algorithm);
    crypto_generichash_update(&state, key.key_id.data(), key.key_id.size());
    crypto_generichash_update(&state, key.secret.data(), key.secret.size());
    crypto_generichash_final(&state, checksum.data(), checksum.size());
    // The hash state has taken in the secret key, so it is wiped as well.
    sodium_memzero(&state, sizeof state);
    // minisign leaves the checksum of a key without a password zero.
    const bool unchecked = !locked.encrypted && std::all_of(stored_checksum.begin(), stored_checksum.end(),
                                                            [](std::uint8_t b) { return b == 0; });
    if (!unchecked && sodium_memcmp(checksum.data(), stored_checksum.data(), checksum.size()) != 0)
        return std::unexpected(locked.encrypted ? "wrong password (or a damaged key)"
                                                : "its checksum does not match (a damaged key)");

    // The public half must be the one the seed gives, or every signature
    // would fail to verify later, far from here.
    std::array<std::uint8_t, 32> derived_public{};
    std::array<std::uint8_t, 64> derived_secret{};
    Wiped wipe_derived{derived_secret};
    // The seed is the first 32 bytes of `secret`; the public key derived from it is compared with
    // the last 32.
    crypto_sign_seed_keypair(derived_public.data(), derived_secret.data(), key.secret.data());
    if (!std::equal(derived_public.begin(), derived_public.end(), key.secret.begin() + 32))
        return std::unexpected(locked.encrypted ? "wrong password (or a damaged key)"
                                                : "its public half does not fit its secret (a damaged key)");
    return key;
}

std::string signature_text(std::span<const std::uint8_t> bytes, const SecretKey& key, std::string_view trusted_comment,
                           SigningMode mode)
{
    sodium_ready();
    std::array<std::uint8_t, prehash_length> hash{};
    std::span<const std::uint8_t> message = bytes;
    if (mode == SigningMode::Prehashed) {
        crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
        message = hash;
    }
    std::vector<std::uint8_t> record = {'E', static_cast<std::uint8_t>(mode == SigningMode::Prehashed ? 'D' : 'd')};
    record.insert(record.end(), key.key_id.begin(), key.key_id.end());
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key.secret.data());
    record.insert(record.end(), signature.begin(), signature.end());

    // The global signature binds the trusted comment to this signature.
    std::vector<std::uint8_t> global_message(signature.begin(), signature.end());
    global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<std::uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), key.secret.data());

    std::string text(signature_comment);
    text += '\n';
    text += base::base64_encode(record);
    text += "\ntrusted comment: ";
    text += trusted_comment;
    text += '\n';
    text += base::base64_encode(global);
    text += '\n';
    return text;
}

}  // namespace release
