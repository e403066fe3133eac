/*
 * Copies text one UTF-8 sequence at a time and escapes what a terminal could act on. Doubling
 * backslashes keeps a literal \x in the input distinct from an escape.
 */
#include "packaging/appimage/text.h"

#include "base/utf8.h"

namespace appimage {

std::string printable(std::string_view text)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    const auto escape = [&](unsigned char byte) {
        shown += "\\x";
        shown += digits[byte >> 4];
        shown += digits[byte & 0xf];
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto [length, code] = base::utf8_sequence_at(text, at);
        // Skipping just one byte lets decoding resume at the next valid character.
        if (length == 0) {
            escape(static_cast<unsigned char>(text[at]));
            ++at;
            continue;
        }
        if (code == '\\') {
            shown += "\\\\";
        } else if (code < 0x20 || code == 0x7f || (code >= 0x80 && code <= 0x9f)) {
            // Each byte is escaped separately: U+0085 becomes \xc2\x85.
            for (std::size_t i = 0; i < length; ++i)
                escape(static_cast<unsigned char>(text[at + i]));
        } else {
            shown.append(text.substr(at, length));
        }
        at += length;
    }
    return shown;
}

}  // namespace appimage
