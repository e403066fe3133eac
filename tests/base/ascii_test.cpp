#include "base/ascii.h"

#include <gtest/gtest.h>

namespace {

TEST(Ascii, equal_ignoring_case_folds_ascii_letters_only)
{
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    static constexpr Case cases[] = {
        {"", "", true},
        {"Content-Range", "content-range", true},
        {"ACCEPT", "accept", true},
        {"0100007f", "0100007F", true},
        {"Accept", "Accept-", false},  // a prefix is not the name
        {"Accept", "", false},
        // One bit apart, as each letter pair is, but not letters: a fold by
        // setting that bit would call these equal.
        {"@", "`", false},
        {"[", "{", false},
        {"^", "~", false},
        // The two forms of É in UTF-8 differ in one byte; neither is folded.
        {"\xC3\x89", "\xC3\xA9", false},
        {std::string_view("a\0", 2), std::string_view("A\0", 2), true},
        {std::string_view("a\0", 2), "A", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::equal_ignoring_case(c.a, c.b), c.equal) << "`" << c.a << "` and `" << c.b << "`";
        EXPECT_EQ(base::equal_ignoring_case(c.b, c.a), c.equal) << "`" << c.b << "` and `" << c.a << "`";
    }
}

TEST(Ascii, lower_case_changes_ascii_capitals_and_keeps_every_other_byte)
{
    struct Case {
        std::string_view text, lower;
    };
    static constexpr Case cases[] = {
        {"", ""},
        {"HTTPS", "https"},
        {"Mixed-Case_09", "mixed-case_09"},
        {"@[`{", "@[`{"},
        {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // ÉTÉ: only the T
    };
    for (const Case& c : cases)
        EXPECT_EQ(base::ascii_lower(c.text), c.lower) << c.text;
}

TEST(Ascii, trim_drops_blanks_before_and_blanks_and_line_ends_after)
{
    struct Case {
        std::string_view text, trimmed;
    };
    static constexpr Case cases[] = {
        {"", ""},
        {" \t \r\n", ""},
        {"value", "value"},
        {" \tvalue \t\r\n", "value"},
        {"two  words", "two  words"},        // inside the value, kept
        {"\r\nvalue", "\r\nvalue"},          // a line end before the value is not a blank
        {"value\r\n \t", "value"},           // blanks after the line end go too
        {"\xC2\xA0value", "\xC2\xA0value"},  // a no-break space is not ASCII white space
    };
    for (const Case& c : cases)
        EXPECT_EQ(base::trim(c.text), c.trimmed) << "`" << c.text << "`";
}

}  // namespace
