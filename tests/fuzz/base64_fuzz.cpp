// Strict base64 and decode_base64_text: what decodes re-encodes to the same
// text, and the text form adds exactly the UTF-8 requirement.
#include "base/base64.h"
#include "base/utf8.h"
#include "fuzz_input.h"
#include "update/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = base::base64_decode(text);
    auto as_text = update::decode_base64_text(text);
    if (!decoded) {
        FUZZ_CHECK(!decoded.error().message().empty());
        FUZZ_CHECK(!as_text && as_text.error().kind == update::UpdateErrorKind::Base64Error);
        // For these two kinds the error points at the offending byte. The offset is checked
        // against `size` first, because the next check indexes the text with it.
        if (decoded.error().kind == base::Base64Error::Kind::InvalidSymbol ||
            decoded.error().kind == base::Base64Error::Kind::InvalidLastSymbol) {
            FUZZ_CHECK(decoded.error().offset < size);
            FUZZ_CHECK(static_cast<std::uint8_t>(text[decoded.error().offset]) == decoded.error().symbol);
        }
        return 0;
    }
    // Holds only if each byte string has one accepted spelling: "QQ==" decodes to "A", and "QR=="
    // differs only in unused trailing bits, so accepting it would re-encode as "QQ==" and fail
    // here.
    FUZZ_CHECK(base::base64_encode(*decoded) == text);
    if (base::is_valid_utf8(*decoded)) {
        FUZZ_CHECK(as_text.has_value());
        // Sizes must agree first: `std::equal` below takes no end for the second range.
        FUZZ_CHECK(fuzz::bytes(*as_text).size() == decoded->size());
        FUZZ_CHECK(std::equal(decoded->begin(), decoded->end(), as_text->begin(),
                              [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    } else {
        // Valid base64 can still land here: "/w==" decodes to the single byte 0xFF, which is not
        // UTF-8.
        FUZZ_CHECK(!as_text && as_text.error().kind == update::UpdateErrorKind::SignatureEncodingError);
    }
    return 0;
}
