#include "base/utf8.h"

#include <gtest/gtest.h>

namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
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

// The reader the AppImage runtime's escaping of names walks with: one
// sequence at a time, its length and code point, 0 for what is ill-formed.
TEST(Utf8, reads_one_sequence_at_a_time)
{
    struct Row {
        std::string_view text;
        std::size_t at;
        std::size_t length;
        char32_t code;
    } rows[] = {
        {"a", 0, 1, U'a'},
        {"\x7f", 0, 1, 0x7F},
        {"x\xC3\xA9", 1, 2, U'\u00E9'},
        {"\xE2\x82\xAC", 0, 3, U'\u20AC'},
        {"\xF0\x9F\x98\x80", 0, 4, U'\U0001F600'},
        {"\xC2\x85", 0, 2, 0x85},       // a C1 control: well-formed, the caller decides
        {"\xC0\xAF", 0, 0, 0},          // overlong
        {"\xED\xA0\x80", 0, 0, 0},      // a surrogate
        {"\xF4\x90\x80\x80", 0, 0, 0},  // above U+10FFFF
        {"\xE2\x82", 0, 0, 0},          // cut short
        {"\x80", 0, 0, 0},
        {"ab", 2, 0, 0},  // at the end
    };
    for (const Row& row : rows) {
        const auto sequence = base::utf8_sequence_at(row.text, row.at);
        EXPECT_EQ(sequence.length, row.length) << testing::PrintToString(std::string(row.text));
        if (row.length != 0) {
            EXPECT_EQ(static_cast<std::uint32_t>(sequence.code), static_cast<std::uint32_t>(row.code));
        }
    }
}

}  // namespace
