// UTF-8 validation and lossy decoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 with every ill-formed sequence replaced by U+FFFD, one per
// maximal subpart (the Unicode Standard's recommended practice, which the
// WHATWG Encoding Standard follows), so "\xF0\x9F\x98" becomes one U+FFFD
// while "\xC0\xAF" becomes two.
std::string decode_utf8_lossy(std::string_view bytes);

// The well-formed sequence that starts at `at`: its length (1 to 4) and the
// code point it encodes; length 0 when the bytes there start an ill-formed
// one (or `at` is at the end).
struct Utf8Sequence {
    std::size_t length = 0;
    char32_t code = 0;
};
Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t at);

}  // namespace base
