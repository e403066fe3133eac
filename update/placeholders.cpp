/*
 * Puts the caller's values into the text of a URL by plain text search, without parsing the URL.
 * replace_placeholders encodes the version once and then runs replace_all for each table row in
 * order; the other values go in exactly as given.
 */
#include "update/placeholders.h"

#include <array>
#include <utility>

namespace update {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Stepping over the inserted text keeps a value that contains its own placeholder from
        // being replaced without end.
        at += to.size();
    }
}

}  // namespace

std::string percent_encode_version(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and index outside `hex`.
        // "1.0+5" becomes "1.0%2B5".
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x1F || byte >= 0x7F || c == '+') {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string replace_placeholders(std::string_view url_text, const PlaceholderValues& values)
{
    // The table holds views into this string, so it must outlive the loop.
    const std::string version = percent_encode_version(values.current_version);
    // The order matters: a replacement text is never searched again for an
    // earlier placeholder, but may be for a later one.
    const std::array<std::pair<std::string_view, std::string_view>, 8> table{{
        {"%7B%7Bcurrent_version%7D%7D", version},
        {"%7B%7Btarget%7D%7D", values.target},
        {"%7B%7Barch%7D%7D", values.arch},
        {"%7B%7Bbundle_type%7D%7D", values.bundle_type},
        {"{{current_version}}", version},
        {"{{target}}", values.target},
        {"{{arch}}", values.arch},
        {"{{bundle_type}}", values.bundle_type},
    }};
    std::string text(url_text);
    for (const auto& [from, to] : table)
        replace_all(text, from, to);
    return text;
}

}  // namespace update
