/*
 * Converts bytes to base64 text and back, decoding with look-up tables computed at compile time.
 * The decoder sets the trailing "=" aside, turns whole groups of four symbols into three bytes
 * each, and then treats the last partial group apart. Errors are looked for in a fixed order: bad
 * symbols, a lone last symbol, padding, then leftover bits. The first one found is returned
 * without any partial output.
 */
#include "base/base64.h"

#include <array>

namespace base {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Symbol values end at 63, so 0xFF cannot be mistaken for one.
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table()
{
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table)
        v = invalid;
    for (std::uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr auto decode_table = make_decode_table();

// The value of a symbol already shifted into its place within a group of
// four, with bit 31 set for a byte outside the alphabet: one group then
// costs four look-ups, three ORs and one branch.
constexpr std::uint32_t invalid_bit = 0x80000000u;

// A 6-bit value shifted by at most 18 reaches no higher than bit 23, so bit 31 is free for the
// marker and survives the ORs.
constexpr std::array<std::uint32_t, 256> make_shifted_table(int shift)
{
    std::array<std::uint32_t, 256> table{};
    for (std::size_t i = 0; i < 256; ++i)
        table[i] = decode_table[i] == invalid ? invalid_bit : std::uint32_t{decode_table[i]} << shift;
    return table;
}

constexpr auto shifted0 = make_shifted_table(18);
constexpr auto shifted1 = make_shifted_table(12);
constexpr auto shifted2 = make_shifted_table(6);
constexpr auto shifted3 = make_shifted_table(0);

}  // namespace

std::string Base64Error::message() const
{
    switch (kind) {
    case Kind::InvalidSymbol:
        return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidLastSymbol:
        return "Invalid last symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidPadding: return "Invalid padding";
    case Kind::InvalidLength: return "Invalid input length";
    }
    return "Invalid base64";
}

std::string base64_encode(std::span<const std::uint8_t> bytes)
{
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.resize((bytes.size() + 2) / 3 * 4);
    char* o = out.data();
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 3; n -= 3, p += 3) {
        std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = alphabet[v & 63];
    }
    // One byte fills the first symbol and two bits of the second, whose other four bits stay zero
    // as the decoder demands. The byte "f" (102) becomes "Zg==".
    if (n == 1) {
        std::uint32_t v = std::uint32_t{p[0]} << 16;
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (n == 2) {
        std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8);
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = '=';
    }
    return out;
}

std::string base64_encode(std::string_view bytes)
{
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text)
{
    using Kind = Base64Error::Kind;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t pad = 0;
    // Counts every "=" at the end, even beyond two, and leaves the judgement to the padding check
    // further down.
    while (pad < text.size() && in[text.size() - 1 - pad] == '=')
        ++pad;
    const std::size_t data_len = text.size() - pad;

    std::vector<std::uint8_t> out;
    // This is an upper bound, cut down at the end: 6 data symbols reserve 3 + 2 bytes but decode
    // to 4.
    out.resize(data_len / 4 * 3 + (data_len % 4 == 0 ? 0 : 2));
    std::uint8_t* o = out.data();

    // Padding followed by a stray byte ("Zg==\n") is reported at the stray
    // byte, which is the actual mistake; padding followed by more data
    // ("Zg==Zg==") at the first "=".
    auto bad_symbol = [&](std::size_t at) {
        if (in[at] == '=') {
            std::size_t next = at;
            while (next < data_len && in[next] == '=')
                ++next;
            if (next < data_len && decode_table[in[next]] == invalid)
                at = next;
        }
        return std::unexpected(Base64Error{Kind::InvalidSymbol, at, in[at]});
    };

    // Whole groups first; the culprit of a failing group is searched for only then.
    std::size_t i = 0;
    for (; i + 4 <= data_len; i += 4) {
        const std::uint32_t v = shifted0[in[i]] | shifted1[in[i + 1]] | shifted2[in[i + 2]] | shifted3[in[i + 3]];
        if (v & invalid_bit) {
            for (std::size_t k = i; k < i + 4; ++k)
                if (decode_table[in[k]] == invalid)
                    return bad_symbol(k);
        }
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
        o += 3;
    }
    const std::size_t tail = data_len - i;
    for (std::size_t k = i; k < data_len; ++k)
        if (decode_table[in[k]] == invalid)
            return bad_symbol(k);

    if (tail == 1)
        return std::unexpected(Base64Error{Kind::InvalidLength});
    // The total length must be a multiple of four, so "Zg" and "Zg=" fail here. The limit of two
    // also rejects "Zm9v====", whose length alone would pass.
    if (pad > 2 || (data_len + pad) % 4 != 0)
        return std::unexpected(Base64Error{Kind::InvalidPadding});

    if (tail == 2) {
        std::uint8_t a = decode_table[in[i]], b = decode_table[in[i + 1]];
        // Two symbols carry 12 bits for one byte, so the last four must be zero. In "Zg==" the
        // values 25 and 32 give (25 << 2) | (32 >> 4) = 102; in "Zh==" the second is 33, which
        // leaves bit 0 set and is refused.
        if (b & 0x0F)
            return std::unexpected(Base64Error{Kind::InvalidLastSymbol, i + 1, in[i + 1]});
        *o++ = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    } else if (tail == 3) {
        std::uint8_t a = decode_table[in[i]], b = decode_table[in[i + 1]], c = decode_table[in[i + 2]];
        // Three symbols carry 18 bits for two bytes, so the last two must be zero.
        if (c & 0x03)
            return std::unexpected(Base64Error{Kind::InvalidLastSymbol, i + 2, in[i + 2]});
        *o++ = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        *o++ = static_cast<std::uint8_t>((b << 4) | (c >> 2));
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

}  // namespace base
