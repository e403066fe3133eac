// Pieces of the URL parser shared by its source files; not for use outside base/url*.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::url_detail {

// The percent-encode sets, one bit each, so that one table answers for all of them.
enum EncodeSet : std::uint8_t {
    c0_control_set = 1 << 0,
    fragment_set = 1 << 1,
    query_set = 1 << 2,
    special_query_set = 1 << 3,
    path_set = 1 << 4,
    userinfo_set = 1 << 5,
};

constexpr std::array<std::uint8_t, 256> make_encode_table()
{
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t bits = 0;
        const bool c0 = c < 0x20 || c > 0x7e;
        if (c0)
            bits |= c0_control_set | fragment_set | query_set | special_query_set | path_set | userinfo_set;
        if (c == ' ' || c == '"' || c == '<' || c == '>')
            bits |= fragment_set | query_set | special_query_set | path_set | userinfo_set;
        if (c == '`')
            bits |= fragment_set | path_set | userinfo_set;
        if (c == '#')
            bits |= query_set | special_query_set | path_set | userinfo_set;
        if (c == '\'')
            bits |= special_query_set;
        if (c == '?' || c == '^' || c == '{' || c == '}')
            bits |= path_set | userinfo_set;
        if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '|')
            bits |= userinfo_set;
        t[c] = bits;
    }
    return t;
}

inline constexpr std::array<std::uint8_t, 256> encode_table = make_encode_table();

inline bool in_set(unsigned char c, EncodeSet set)
{
    return (encode_table[c] & set) != 0;
}

inline void append_percent_encoded_byte(std::string& out, unsigned char c)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    const char e[3] = {'%', hex[c >> 4], hex[c & 15]};
    out.append(e, 3);
}

// Appends `in` with every byte of `set` percent-encoded. The input is valid UTF-8, so
// encoding byte by byte is the same as encoding each code point's UTF-8 bytes.
inline void append_encoded(std::string& out, std::string_view in, EncodeSet set)
{
    std::size_t run = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (in_set(c, set)) {
            out.append(in.data() + run, i - run);
            append_percent_encoded_byte(out, c);
            run = i + 1;
        }
    }
    out.append(in.data() + run, in.size() - run);
}

inline void append_encoded(std::string& out, unsigned char c, EncodeSet set)
{
    if (in_set(c, set))
        append_percent_encoded_byte(out, c);
    else
        out.push_back(static_cast<char>(c));
}

inline bool is_ascii_alpha(int c)
{
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
inline bool is_ascii_digit(int c)
{
    return c >= '0' && c <= '9';
}
inline bool is_ascii_hex(int c)
{
    return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline int hex_value(int c)
{
    return is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The host parser: serialises the host of `input` into `out` (a domain, an IPv4 address in
// dotted form, "[IPv6]" or an opaque host). `error` names the failure.
bool parse_host(std::string_view input, bool is_opaque, std::string& out, const char*& error);

}  // namespace base::url_detail
