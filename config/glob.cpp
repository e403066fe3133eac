#include "config/glob.h"

#include <cstdint>

namespace config {

namespace {

// Decodes one UTF-8 code point at `i`; malformed bytes count as one character each,
// so any label can be matched without failing.
char32_t next_code_point(std::string_view s, std::size_t& i)
{
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b0 = byte(i);
    int extra = b0 < 0x80 ? 0 : (b0 & 0xe0) == 0xc0 ? 1 : (b0 & 0xf0) == 0xe0 ? 2 : (b0 & 0xf8) == 0xf0 ? 3 : -1;
    if (extra == 0) {
        ++i;
        return b0;
    }
    if (extra < 0 || i + extra >= s.size()) {
        ++i;
        return 0xdc00u + b0;  // unpaired-surrogate range: never a real character
    }
    char32_t cp = b0 & (0x3f >> extra);
    for (int k = 1; k <= extra; ++k) {
        std::uint8_t b = byte(i + k);
        if ((b & 0xc0) != 0x80) {
            ++i;
            return 0xdc00u + b0;
        }
        cp = (cp << 6) | (b & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are malformed too:
    // decoded, an overlong backslash or star would turn literal bytes into syntax.
    static constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
        ++i;
        return 0xdc00u + b0;
    }
    i += extra + 1;
    return cp;
}

std::vector<char32_t> code_points(std::string_view s)
{
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();)
        out.push_back(next_code_point(s, i));
    return out;
}

bool token_matches(const Glob::Token& t, char32_t c)
{
    using Kind = Glob::Token::Kind;
    switch (t.kind) {
    case Kind::Literal: return t.ch == c;
    case Kind::Any: return true;
    case Kind::Class: {
        bool in = false;
        for (auto [lo, hi] : t.ranges)
            in = in || (c >= lo && c <= hi);
        return in != t.negated;
    }
    case Kind::Star: return false;
    }
    return false;
}

}  // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view pattern)
{
    using Kind = Token::Kind;
    Glob glob;
    glob.pattern_ = std::string(pattern);
    auto cps = code_points(pattern);
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t c = cps[i];
        Token t;
        if (c == '*') {
            if (!glob.tokens_.empty() && glob.tokens_.back().kind == Kind::Star)
                continue;
            t.kind = Kind::Star;
        } else if (c == '?') {
            t.kind = Kind::Any;
        } else if (c == '\\') {
            if (++i == cps.size())
                return std::unexpected("pattern ends in a backslash: " + glob.pattern_);
            t.ch = cps[i];
        } else if (c == '[') {
            t.kind = Kind::Class;
            std::size_t j = i + 1;
            if (j < cps.size() && (cps[j] == '!' || cps[j] == '^')) {
                t.negated = true;
                ++j;
            }
            // A "]" right after the opening (or the negation) is a member, not the end.
            bool first = true;
            for (; j < cps.size() && (first || cps[j] != ']'); ++j, first = false) {
                char32_t lo = cps[j];
                if (lo == '\\' && j + 1 < cps.size())
                    lo = cps[++j];
                char32_t hi = lo;
                if (j + 2 < cps.size() && cps[j + 1] == '-' && cps[j + 2] != ']') {
                    hi = cps[j + 2];
                    if (hi == '\\' && j + 3 < cps.size())
                        hi = cps[++j + 2];
                    j += 2;
                    if (hi < lo)
                        return std::unexpected("reversed range in character class: " + glob.pattern_);
                }
                t.ranges.emplace_back(lo, hi);
            }
            if (j >= cps.size())
                return std::unexpected("unclosed character class: " + glob.pattern_);
            i = j;
        } else {
            t.ch = c;
        }
        glob.tokens_.push_back(std::move(t));
    }
    return glob;
}

bool Glob::matches(std::string_view label) const
{
    // The usual single-backtrack matcher: on a mismatch, let the last star take one
    // more character. Linear in practice and never exponential.
    auto text = code_points(label);
    std::size_t p = 0, s = 0;
    std::size_t star_p = tokens_.size(), star_s = 0;
    while (s < text.size()) {
        if (p < tokens_.size() && tokens_[p].kind == Token::Kind::Star) {
            star_p = p++;
            star_s = s;
        } else if (p < tokens_.size() && token_matches(tokens_[p], text[s])) {
            ++p;
            ++s;
        } else if (star_p != tokens_.size()) {
            p = star_p + 1;
            s = ++star_s;
        } else {
            return false;
        }
    }
    while (p < tokens_.size() && tokens_[p].kind == Token::Kind::Star)
        ++p;
    return p == tokens_.size();
}

bool glob_match(std::string_view pattern, std::string_view label)
{
    auto glob = Glob::compile(pattern);
    return glob && glob->matches(label);
}

}  // namespace config
