/*
 * Checks how base::Version parses, prints and orders version texts. Accepted texts must print back
 * unchanged, refused ones must name the rule they break, and pairs of versions must compare the
 * same way through each operator tried. The grammar is that of strict semantic versioning, but the
 * order goes further: build metadata, which the standard leaves out of precedence, breaks ties
 * here. The accepting and ordering tests build their values through one parsing helper.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

namespace {

// Parses a text that the test takes to be valid. It reports a bad one with EXPECT, because the
// fatal ASSERT forms cannot be used in a function that returns a value, and then hands back a
// default Version so that the caller can go on.
base::Version v(std::string_view text)
{
    auto parsed = base::Version::parse(text);
    EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error());
    return parsed.value_or(base::Version{});
}

TEST(Version, parses_and_renders_the_canonical_text)
{
    // Build identifiers such as 007 and 000 keep their leading zeros, so they cannot be stored as
    // numbers. 18446744073709551615 is 2^64 - 1, the largest value an unsigned 64-bit number
    // holds.
    static constexpr std::string_view texts[] = {
        "0.0.0",
        "0.2.5",
        "1.2.3-alpha.1",
        "1.2.3+build.007",
        "1.2.3-rc.1+exp.sha.5114f85",
        "1.0.0-x-y-z.--",
        "1.0.0-0A.is.legal",
        "18446744073709551615.0.0",
        "1.2.3+000",
    };
    for (auto text : texts)
        EXPECT_EQ(v(text).to_string(), text);

    auto parsed = v("1.2.3-rc.1+exp.7");
    EXPECT_EQ(parsed.major, 1u);
    EXPECT_EQ(parsed.minor, 2u);
    EXPECT_EQ(parsed.patch, 3u);
    // Identifiers remain strings even when they are all digits.
    EXPECT_EQ(parsed.pre, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(parsed.build, (std::vector<std::string>{"exp", "7"}));
}

TEST(Version, rejects_what_strict_semver_rejects)
{
    struct Case {
        std::string_view text;
        std::string_view message_part;
    };
    // The number 18446744073709551616 is 2^64, one more than fits. A leading zero is refused in
    // the pre-release identifier 01, though the build metadata +000 is accepted above. Blanks are
    // not trimmed: the one after 1.2.3 counts as part of the patch number.
    static constexpr Case cases[] = {
        {"", "empty"},
        {"1", "major.minor.patch"},
        {"1.2", "major.minor.patch"},
        {"1.2.3.4", "after the patch"},
        {"01.2.3", "leading zero"},
        {"1.02.3", "leading zero"},
        {"1.2.03", "leading zero"},
        {"1..3", "minor version number is empty"},
        {"1.2.", "patch version number is empty"},
        {"v1.2.3", "not a decimal number"},
        {"1.2.3 ", "not a decimal number"},
        {"-1.2.3", "major.minor.patch"},
        {"1.2.x", "not a decimal number"},
        {"18446744073709551616.0.0", "too large"},
        {"1.2.3-", "empty identifier in the pre-release"},
        {"1.2.3-a..b", "empty identifier in the pre-release"},
        {"1.2.3-01", "pre-release identifier \"01\" has a leading zero"},
        {"1.2.3-a_b", "invalid character '_'"},
        {"1.2.3+", "empty identifier in the build metadata"},
        {"1.2.3+a.", "empty identifier in the build metadata"},
        {"1.2.3+a+b", "invalid character '+'"},
        {"1.2.3+é", "invalid character"},
    };
    for (const auto& c : cases) {
        auto parsed = base::Version::parse(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_NE(parsed.error().find(c.message_part), std::string::npos) << c.text << ": " << parsed.error();
    }
}

TEST(Version, orders_releases_with_build_metadata_ranked)
{
    // Each row: lower < higher.
    struct Case {
        std::string_view lower, higher;
    };
    // Fields are weighed in turn: the three numbers, the pre-release, then the build metadata. So
    // 0.2.5-rc.1+zzz stays below 0.2.5, since the pre-release has already decided. Numeric
    // identifiers compare by value, which puts beta.2 below beta.11, and must do so without a
    // 64-bit conversion because some rows exceed that range.
    static constexpr Case cases[] = {
        {"0.2.5", "0.2.6"},
        {"0.2.5", "0.3.0"},
        {"0.9.9", "1.0.0"},
        {"1.9.0", "1.10.0"},  // numeric, not textual
        {"0.2.6-beta.1", "0.2.6"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000"},  // beyond 64 bits
        {"1.0.0-Z", "1.0.0-a"},                                         // ASCII order
        // Build metadata decides once everything else is equal.
        {"0.2.5", "0.2.5+1"},
        {"0.2.5+1", "0.2.5+2"},
        {"0.2.5+2", "0.2.5+10"},
        {"0.2.5+1", "0.2.5+01"},  // equal value, more leading zeros ranks higher
        {"0.2.5+01", "0.2.5+001"},
        {"0.2.5+0", "0.2.5+00"},
        {"0.2.5+9", "0.2.5+a"},  // numeric below alphanumeric
        {"0.2.5+abc", "0.2.5+abd"},
        {"0.2.5+ab", "0.2.5+abc"},  // proper prefix ranks lower
        {"0.2.5+B", "0.2.5+a"},     // bytes
        {"0.2.5+a", "0.2.5+a.0"},   // more identifiers rank higher
        {"0.2.5+a.b", "0.2.5+a.b.c"},
        {"0.2.5-rc.1+zzz", "0.2.5"},  // build metadata never beats a pre-release difference
        {"0.2.5+zzz", "0.2.6"},
    };
    for (const auto& c : cases) {
        auto lower = v(c.lower), higher = v(c.higher);
        // Asking in both directions and for equality catches operators that disagree with one
        // another.
        EXPECT_TRUE(lower < higher) << c.lower << " < " << c.higher;
        EXPECT_TRUE(higher > lower) << c.higher << " > " << c.lower;
        EXPECT_FALSE(lower == higher) << c.lower << " == " << c.higher;
    }
}

TEST(Version, equal_texts_are_equal)
{
    // Each text is parsed twice, so the comparison is between separate objects and covers the
    // pre-release and build parts too.
    for (auto text : {"0.2.5", "0.2.5+01", "1.0.0-rc.1+b.2"})
        EXPECT_TRUE(v(text) == v(text)) << text;
}

}  // namespace
