/*
 * Compares, lowers and trims protocol text byte by byte, without consulting a locale.
 */
#include "base/ascii.h"

#include <algorithm>

namespace base {

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    // Texts of different length are unequal, so "Host" does not match "Hosts".
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    // This view points into the caller's text and must not outlive it.
    return text;
}

}  // namespace base
