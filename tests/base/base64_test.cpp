/*
 * Checks base::base64_encode and base::base64_decode against fixed pairs, random bytes and
 * malformed texts. The decoder gives either bytes or an error, and the error's message is compared
 * word for word, so the table of failures also settles which fault is reported when a text has
 * several.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Building from the iterator pair keeps zero bytes, which the row of three "\0" needs.
std::string as_text(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

TEST(Base64, encodes_and_decodes_the_standard_vectors)
{
    struct Case {
        std::string_view plain, encoded;
    };
    // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, so that row covers both
    // symbols that are neither letters nor digits.
    static constexpr Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
        {std::string_view("\0\0\0", 3), "AAAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::base64_encode(c.plain), c.encoded);
        auto decoded = base::base64_decode(c.encoded);
        ASSERT_TRUE(decoded) << c.encoded << ": " << decoded.error().message();
        EXPECT_EQ(as_text(*decoded), c.plain);
    }
}

TEST(Base64, round_trips_random_bytes_of_every_small_length)
{
    // The fixed seed makes a failure repeat on the next run; lengths 0 to 199 cover each remainder
    // modulo 3, and so each form of padding.
    std::mt19937 rng(7);
    for (std::size_t len = 0; len < 200; ++len) {
        std::vector<std::uint8_t> bytes(len);
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(rng());
        auto decoded = base::base64_decode(base::base64_encode(bytes));
        ASSERT_TRUE(decoded) << len;
        EXPECT_EQ(*decoded, bytes);
    }
}

TEST(Base64, describes_each_decoding_failure)
{
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Offsets count from 0 and symbols are given as byte values. In "Zh==" the "h" stands for 33,
    // binary 100001: its top two bits complete the byte and the low four must be zero, so symbol
    // 104 at offset 1 is refused, while "g", 100000, passes.
    static constexpr Case cases[] = {
        {"Zm9vYmFy Zg==", "Invalid symbol 32, offset 8."},
        {"Zm9vYmFyZm9v Zg==", "Invalid symbol 32, offset 12."},
        {"Zm9vYmFy\nZg==", "Invalid symbol 10, offset 8."},
        {"Zm9vYmF-", "Invalid symbol 45, offset 7."},  // URL-safe alphabet is not accepted
        {"Zm9vYmF_", "Invalid symbol 95, offset 7."},
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},  // "=" inside the data
        {"Z=g=", "Invalid symbol 61, offset 1."},
        {"Zg==\n", "Invalid symbol 10, offset 4."},  // stray byte after the padding
        {"Zg== Zg==", "Invalid symbol 32, offset 4."},
        {"Zm9v\xC3\xA9", "Invalid symbol 195, offset 4."},
        {"Zh==", "Invalid last symbol 104, offset 1."},  // trailing bits set
        {"AAB=", "Invalid last symbol 66, offset 2."},
        {"Zm9vAAB=", "Invalid last symbol 66, offset 6."},
        {"Zg", "Invalid padding"},  // padding required
        {"Zm8", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8==", "Invalid padding"},
        {"Zm9v=", "Invalid padding"},
        {"Zm9v====", "Invalid padding"},
        {"====", "Invalid padding"},
        {"Z", "Invalid input length"},
        {"Z===", "Invalid input length"},
        {"Zm9vY", "Invalid input length"},
    };
    for (const auto& c : cases) {
        auto decoded = base::base64_decode(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error().message(), c.message) << c.text;
    }
}

}  // namespace
