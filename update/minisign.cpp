/*
 * Checks an update package against a minisign signature with libsodium. verify_package_signature
 * runs the whole path: the key text and then the signature text are decoded from base64, split
 * into lines and cut into fixed-size fields, the key ids are compared, and two Ed25519 checks
 * follow, one over the package and one over the signature joined with its trusted comment. The
 * first step that fails ends the run with its error, so success means that both checks passed. No
 * state is kept between calls but the result of initialising libsodium.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/utf8.h"

namespace update {

namespace {

constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
constexpr std::string_view unsupported_algorithm = "This signature algorithm is not supported by this implementation";
constexpr std::string_view different_key = "The signature was created with a different key than the one provided";
constexpr std::string_view verification_failed = "The signature verification failed";

constexpr std::string_view trusted_comment_prefix = "trusted comment: ";
// The sums give the layout of the decoded bytes: two for the algorithm, eight for the key id, then
// the key or signature itself. The copies in the parsers rely on these offsets, so the id starts
// at 2 and the key or signature at 10.
constexpr std::size_t public_key_length = 2 + 8 + 32;
constexpr std::size_t signature_length = 2 + 8 + 64;
constexpr std::size_t global_signature_length = 64;
constexpr std::size_t prehash_length = 64;  // BLAKE2b-512

// Returning std::unexpected instead of a Result lets one helper serve functions whose Result types
// differ.
std::unexpected<UpdateError> signature_error(std::string_view text)
{
    return std::unexpected(UpdateError{UpdateErrorKind::SignatureError, std::string(text)});
}

// The first `count` lines split on LF, each with at most one trailing CR
// removed; nullopt when the text has fewer lines.
template <std::size_t count>
std::optional<std::array<std::string_view, count>> first_lines(std::string_view text)
{
    std::array<std::string_view, count> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Being equal to the size is still a line, an empty one after a final LF: "a\n" yields "a"
        // and "". Without that LF, "a" sets start to 2, past its size of 1, so asking for a second
        // line gives nullopt.
        if (start > text.size())
            return std::nullopt;
        auto lf = text.find('\n', start);
        auto line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines[i] = line;
        start = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    }
    return lines;
}

// Bad base64 and a wrong length both end as nullopt, so callers report them alike. The exact
// length is what keeps the parsers' fixed offsets within the bytes.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view line, std::size_t length)
{
    auto bytes = base::base64_decode(line);
    if (!bytes || bytes->size() != length)
        return std::nullopt;
    return std::move(*bytes);
}

bool initialise_sodium()
{
    // sodium_init is itself safe to call from several threads; the static
    // keeps it to one call per process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

Result<std::string> decode_base64_text(std::string_view text)
{
    auto bytes = base::base64_decode(text);
    if (!bytes)
        return std::unexpected(UpdateError{UpdateErrorKind::Base64Error, bytes.error().message()});
    std::string decoded(bytes->begin(), bytes->end());
    if (!base::is_valid_utf8(decoded)) {
        return std::unexpected(
            UpdateError{UpdateErrorKind::SignatureEncodingError,
                        "The signature " + std::string(text) +
                            " could not be decoded, please check if it is a valid base64 string. The signature must be "
                            "the whole text of the .sig file that the packaging tool wrote, given as a string."});
    }
    return decoded;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text)
{
    // The first line must exist but its content is not looked at, and text after the second line
    // is ignored.
    auto lines = first_lines<2>(text);
    if (!lines)
        return signature_error(invalid_encoding);
    auto bytes = decode_exact((*lines)[1], public_key_length);
    if (!bytes)
        return signature_error(invalid_encoding);
    const auto& b = *bytes;
    if (b[0] != 'E' || (b[1] != 'd' && b[1] != 'D'))
        return signature_error(unsupported_algorithm);
    MinisignPublicKey key;
    std::copy_n(b.begin(), 2, key.algorithm.begin());
    std::copy_n(b.begin() + 2, 8, key.key_id.begin());
    std::copy_n(b.begin() + 10, 32, key.key.begin());
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text)
{
    auto lines = first_lines<4>(text);
    if (!lines)
        return signature_error(invalid_encoding);
    auto sig = decode_exact((*lines)[1], signature_length);
    if (!sig)
        return signature_error(invalid_encoding);
    std::string_view comment_line = (*lines)[2];
    // The prefix is 17 characters long, so a line holding just the prefix passes and gives an
    // empty trusted comment.
    if (comment_line.size() <= 16 || !comment_line.starts_with(trusted_comment_prefix))
        return signature_error(invalid_encoding);
    auto global = decode_exact((*lines)[3], global_signature_length);
    if (!global)
        return signature_error(invalid_encoding);

    // The algorithm is looked at after all four lines have been read, so a signature with an
    // unknown algorithm and a malformed last line is reported as an encoding error.
    const auto& s = *sig;
    if (s[0] != 'E' || (s[1] != 'd' && s[1] != 'D'))
        return signature_error(unsupported_algorithm);
    MinisignSignature out;
    out.mode = s[1] == 'D' ? SignatureMode::Prehashed : SignatureMode::Legacy;
    std::copy_n(s.begin() + 2, 8, out.key_id.begin());
    std::copy_n(s.begin() + 10, 64, out.signature.begin());
    // The comment is kept without its prefix and without the line's CR, since these exact bytes go
    // into the second check.
    out.trusted_comment = std::string(comment_line.substr(trusted_comment_prefix.size()));
    std::copy_n(global->begin(), global_signature_length, out.global_signature.begin());
    return out;
}

Result<void> verify_package_signature(std::span<const std::uint8_t> package, std::string_view release_signature,
                                      std::string_view pubkey)
{
    auto key_text = decode_base64_text(pubkey);
    if (!key_text)
        return std::unexpected(key_text.error());
    auto key = parse_minisign_public_key(*key_text);
    if (!key)
        return std::unexpected(key.error());

    auto sig_text = decode_base64_text(release_signature);
    if (!sig_text)
        return std::unexpected(sig_text.error());
    auto sig = parse_minisign_signature(*sig_text);
    if (!sig)
        return std::unexpected(sig.error());

    // Comparing ids first gives a wrong key its own message; otherwise it would end as a plain
    // verification failure.
    if (sig->key_id != key->key_id)
        return signature_error(different_key);

    if (!initialise_sodium())
        return signature_error(verification_failed);

    if (sig->mode == SignatureMode::Prehashed) {
        // The hash is unkeyed and must be 64 bytes long: BLAKE2b mixes the output length into its
        // result, so a shorter one is a different hash, not a prefix, and would not match what was
        // signed.
        std::array<std::uint8_t, prehash_length> hash;
        crypto_generichash(hash.data(), hash.size(), package.data(), package.size(), nullptr, 0);
        if (crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(), key->key.data()) != 0)
            return signature_error(verification_failed);
    } else {
        if (crypto_sign_verify_detached(sig->signature.data(), package.data(), package.size(), key->key.data()) != 0)
            return signature_error(verification_failed);
    }

    // The trusted comment is bound to this very signature, so a comment moved
    // from another signature or edited by hand does not verify.
    std::vector<std::uint8_t> global_message;
    // The signed message is the 64 raw signature bytes followed directly by the comment, with no
    // separator. Any other order or an added byte makes the check fail.
    global_message.reserve(sig->signature.size() + sig->trusted_comment.size());
    global_message.insert(global_message.end(), sig->signature.begin(), sig->signature.end());
    global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(), global_message.size(),
                                    key->key.data()) != 0)
        return signature_error(verification_failed);
    return {};
}

}  // namespace update
