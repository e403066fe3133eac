// Strict base64 with the standard alphabet (RFC 4648): "=" padding required,
// no white space, and only the canonical encoding of each byte string accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct Base64Error {
    enum class Kind {
        InvalidSymbol,      // a byte outside the alphabet, or "=" where data is expected
        InvalidLastSymbol,  // the last symbol leaves non-zero bits past the end of the data
        InvalidPadding,     // missing, surplus or misplaced "="
        InvalidLength,      // a final group of one symbol, which cannot hold a byte
    };
    Kind kind;
    std::size_t offset = 0;   // byte offset of the symbol, for the symbol kinds
    std::uint8_t symbol = 0;  // the offending byte, for the symbol kinds

    // "Invalid symbol 32, offset 10.", "Invalid last symbol 66, offset 3.",
    // "Invalid padding", "Invalid input length".
    std::string message() const;
};

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

}  // namespace base
