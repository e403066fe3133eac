#include "base/base64.h"

#include <array>

namespace base {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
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

}  // namespace

std::string Base64Error::message() const
{
    switch (kind) {
    case Kind::InvalidSymbol:
        return "Invalid symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidLastSymbol:
        return "Invalid last symbol " + std::to_string(symbol) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidPadding:
        return "Invalid padding";
    case Kind::InvalidLength:
        return "Invalid input length";
    }
    return "Invalid base64";
}

std::string base64_encode(std::span<const std::uint8_t> bytes)
{
    std::string out;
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
    while (pad < text.size() && in[text.size() - 1 - pad] == '=')
        ++pad;
    const std::size_t data_len = text.size() - pad;

    std::vector<std::uint8_t> out;
    out.resize(data_len / 4 * 3 + (data_len % 4 == 0 ? 0 : 2));
    std::uint8_t* o = out.data();

    auto bad_symbol = [&](std::size_t at) {
        return std::unexpected(Base64Error{Kind::InvalidSymbol, at, in[at]});
    };

    // Whole groups first: four table look-ups OR-ed together reveal an invalid
    // symbol with one branch per group; only then is the culprit searched for.
    std::size_t i = 0;
    for (; i + 4 <= data_len; i += 4) {
        std::uint8_t a = decode_table[in[i]], b = decode_table[in[i + 1]], c = decode_table[in[i + 2]],
                     d = decode_table[in[i + 3]];
        if ((a | b | c | d) & 0xC0) {
            for (std::size_t k = i; k < i + 4; ++k)
                if (decode_table[in[k]] == invalid)
                    return bad_symbol(k);
        }
        std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        *o++ = static_cast<std::uint8_t>(v >> 16);
        *o++ = static_cast<std::uint8_t>(v >> 8);
        *o++ = static_cast<std::uint8_t>(v);
    }
    const std::size_t tail = data_len - i;
    for (std::size_t k = i; k < data_len; ++k)
        if (decode_table[in[k]] == invalid)
            return bad_symbol(k);

    if (tail == 1)
        return std::unexpected(Base64Error{Kind::InvalidLength});
    if (pad > 2 || (data_len + pad) % 4 != 0)
        return std::unexpected(Base64Error{Kind::InvalidPadding});

    if (tail == 2) {
        std::uint8_t a = decode_table[in[i]], b = decode_table[in[i + 1]];
        if (b & 0x0F)
            return std::unexpected(Base64Error{Kind::InvalidLastSymbol, i + 1, in[i + 1]});
        *o++ = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    } else if (tail == 3) {
        std::uint8_t a = decode_table[in[i]], b = decode_table[in[i + 1]], c = decode_table[in[i + 2]];
        if (c & 0x03)
            return std::unexpected(Base64Error{Kind::InvalidLastSymbol, i + 2, in[i + 2]});
        *o++ = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        *o++ = static_cast<std::uint8_t>((b << 4) | (c >> 2));
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

}  // namespace base
