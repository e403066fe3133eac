// Placeholders in update endpoint URLs: {{current_version}}, {{target}},
// {{arch}} and {{bundle_type}}.
#pragma once

#include <string>
#include <string_view>

namespace update {

struct PlaceholderValues {
    std::string_view current_version;  // plain text; encoded on insertion
    std::string_view target;
    std::string_view arch;
    std::string_view bundle_type;
};

// Encodes the bytes 0x00-0x1F, 0x7F, 0x80 and up, and "+" (which a query would
// otherwise read as a space); everything else is kept.
std::string percent_encode_version(std::string_view text);

// Replaces every placeholder in the serialised endpoint URL, first in the
// percent-encoded form that URL parsing gives braces in a path, then in the
// plain form that a query keeps.
std::string replace_placeholders(std::string_view url_text, const PlaceholderValues& values);

}  // namespace update
