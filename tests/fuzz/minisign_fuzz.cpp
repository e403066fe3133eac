// The minisign key and signature parsers and verify_package_signature. The
// input is a public-key text, a NUL byte, a signature text, a NUL byte and the
// package bytes. The texts go in both as they are and base64-encoded, the way
// the configuration and the manifest carry them.
#include "base/base64.h"
#include "fuzz_input.h"
#include "update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Fields fields(data, size);
    std::string_view key_text = fields.next();
    std::string_view signature_text = fields.next();
    std::string_view package_text = fields.rest();
    auto package = fuzz::bytes(package_text);

    auto key = update::parse_minisign_public_key(key_text);
    auto signature = update::parse_minisign_signature(signature_text);
    if (!key)
        FUZZ_CHECK(key.error().kind == update::UpdateErrorKind::SignatureError);
    if (!signature)
        FUZZ_CHECK(signature.error().kind == update::UpdateErrorKind::SignatureError);

    // The raw fields: mostly base64 errors, unless the fuzzer wrote base64.
    (void)update::verify_package_signature(package, signature_text, key_text);

    std::string encoded_key = base::base64_encode(key_text);
    std::string encoded_signature = base::base64_encode(signature_text);
    auto verified = update::verify_package_signature(package, encoded_signature, encoded_key);
    if (!verified) {
        FUZZ_CHECK(!verified.error().message.empty());
        return 0;
    }
    // Only a well-formed pair of the same key can verify, and then only for
    // exactly these bytes.
    FUZZ_CHECK(key && signature && key->key_id == signature->key_id);
    std::vector<std::uint8_t> altered(package.begin(), package.end());
    if (altered.empty())
        altered.push_back(0);
    else
        altered[altered.size() / 2] ^= 0x01;
    FUZZ_CHECK(!update::verify_package_signature(altered, encoded_signature, encoded_key));
    return 0;
}
