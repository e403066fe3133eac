// Text rules for protocol tokens (header names, URL schemes, hex digits,
// media types): ASCII letters only, whatever the locale says, since a
// locale's case rules would let a non-ASCII byte match a letter.
#pragma once

#include <string>
#include <string_view>

namespace base {

constexpr char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal but for the case of ASCII letters.
bool equal_ignoring_case(std::string_view a, std::string_view b);

// `text` with its ASCII capitals made small; every other byte kept.
std::string ascii_lower(std::string_view text);

// `text` without the spaces and tabs before it and the spaces, tabs and line
// ends (CR, LF) after it: a header value as it stands on its line.
std::string_view trim(std::string_view text);

}  // namespace base
