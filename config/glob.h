// Glob patterns for window and web-view labels: matched against the whole label,
// case-sensitively, with "*" (any run), "?" (one character) and "[...]" classes
// ("[abc]", "[a-z]", "[!abc]" or "[^abc]"). A backslash makes the next character
// literal. Characters are UTF-8 code points, so "?" matches one of them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace config {

class Glob {
public:
    // Fails on an unclosed "[" class, an empty class or a trailing backslash.
    static std::expected<Glob, std::string> compile(std::string_view pattern);

    bool matches(std::string_view label) const;
    const std::string& pattern() const { return pattern_; }

    struct Token;

private:
    std::string pattern_;
    std::vector<Token> tokens_;
};

struct Glob::Token {
    enum class Kind { Literal, Any, Star, Class } kind = Kind::Literal;
    char32_t ch = 0;                                    // Literal
    bool negated = false;                               // Class
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Class, inclusive
};

// One-off match, for callers that hold no compiled pattern; an invalid pattern
// matches nothing.
bool glob_match(std::string_view pattern, std::string_view label);

}  // namespace config
