#include "base/utf8.h"

#include <gtest/gtest.h>

namespace {

constexpr std::string_view fffd = "\xEF\xBF\xBD";

std::string rep(int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += fffd;
    return out;
}

TEST(Utf8, tells_well_formed_from_ill_formed)
{
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    static constexpr Case cases[] = {
        {"", true},
        {"plain ASCII text that is longer than eight bytes", true},
        {"\xC3\xA9", true},          // U+00E9
        {"\xE2\x82\xAC", true},      // U+20AC
        {"\xF0\x9F\x98\x80", true},  // U+1F600
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xEF\xBF\xBD", true},
        {std::string_view("a\0b", 3), true},
        {"\x80", false},
        {"\xC0\xAF", false},  // overlong
        {"\xC1\xBF", false},
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF0\x8F\xBF\xBF", false},  // overlong
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\xC3", false},  // truncated
        {"\xE2\x82", false},
        {"abcdefgh\xF0\x9F\x98", false},  // truncated after an ASCII run
        {"abcdefghijklmnop\xC3(", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
}

TEST(Utf8, lossy_decoding_replaces_each_maximal_subpart)
{
    struct Case {
        std::string_view bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\x80z", "a" + rep(1) + "z"},
        {"\xF0\x9F\x98", rep(1)},  // one truncated sequence, one replacement
        {"\xF0\x9F\x98z", rep(1) + "z"},
        {"\xE2\x82(", rep(1) + "("},
        {"\xC0\xAF", rep(2)},      // C0 never starts a sequence
        {"\xE0\x80\xAF", rep(3)},  // second byte out of range for E0
        {"\xED\xA0\x80", rep(3)},
        {"\xF4\x90\x80\x80", rep(4)},
        {"\xF1\x80\x80\xE1\x80\xC2", rep(3)},  // three maximal subparts
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + rep(3) + "b" + rep(1) + "c" + rep(2) + "d"},
        {"\xFF\xFE", rep(2)},
    };
    for (const auto& c : cases) {
        auto out = base::decode_utf8_lossy(c.bytes);
        EXPECT_EQ(out, c.expected) << testing::PrintToString(std::string(c.bytes));
        EXPECT_TRUE(base::is_valid_utf8(out));
    }
}

}  // namespace
