/*
 * Holds base::parse_rfc3339 to full date-times with an explicit offset. One table pairs texts with
 * the instant, the fraction and the offset they must yield, and a second lists texts that must be
 * refused with an error that quotes them. The instant is counted in Unix seconds in UTC, while the
 * calendar fields keep the local time as written.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace {

TEST(Rfc3339, accepts_full_date_times)
{
    struct Case {
        std::string_view text;
        std::int64_t unix_seconds;
        std::uint32_t nanosecond;
        std::int32_t offset_seconds;
    };
    // The offset is subtracted from the written time: 14:00 at +02:00 and 07:30 at -04:30 are both
    // 12:00 UTC, hence the same 1714564800. The offset itself is kept in signed seconds, so -04:30
    // is -(4 * 3600 + 30 * 60) = -16200. Second 60 runs on into the next minute, which makes
    // 2016-12-31T23:59:60Z the same instant as midnight on 2017-01-01.
    static constexpr Case cases[] = {
        {"2024-05-01T12:00:00Z", 1714564800, 0, 0},
        {"2024-05-01t12:00:00z", 1714564800, 0, 0},
        {"1970-01-01T00:00:00Z", 0, 0, 0},
        {"1969-12-31T23:59:59Z", -1, 0, 0},
        {"2024-05-01T14:00:00+02:00", 1714564800, 0, 7200},
        {"2024-05-01T07:30:00-04:30", 1714564800, 0, -16200},
        {"2024-05-01T12:00:00-00:00", 1714564800, 0, 0},
        {"2024-05-01T12:00:00.5Z", 1714564800, 500000000, 0},
        {"2024-05-01T12:00:00.123456789Z", 1714564800, 123456789, 0},
        {"2024-05-01T12:00:00.1234567891234Z", 1714564800, 123456789, 0},  // truncated
        {"2024-02-29T00:00:00Z", 1709164800, 0, 0},                        // leap year
        {"2000-02-29T00:00:00Z", 951782400, 0, 0},                         // divisible by 400
        {"2016-12-31T23:59:60Z", 1483228800, 0, 0},                        // leap second
        {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
        {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
    };
    for (const auto& c : cases) {
        auto dt = base::parse_rfc3339(c.text);
        // Stops at the first text that fails to parse, since the lines below read through the
        // result.
        ASSERT_TRUE(dt) << c.text << ": " << dt.error();
        EXPECT_EQ(dt->unix_seconds, c.unix_seconds) << c.text;
        EXPECT_EQ(dt->nanosecond, c.nanosecond) << c.text;
        EXPECT_EQ(dt->offset_seconds, c.offset_seconds) << c.text;
    }

    auto dt = base::parse_rfc3339("2024-05-01T14:03:09.25+02:00");
    ASSERT_TRUE(dt);
    // The fields are those of the text, not of UTC: the hour stays 14 although the instant falls
    // at 12:03:09 UTC.
    EXPECT_EQ(dt->year, 2024);
    EXPECT_EQ(dt->month, 5);
    EXPECT_EQ(dt->day, 1);
    EXPECT_EQ(dt->hour, 14);
    EXPECT_EQ(dt->minute, 3);
    EXPECT_EQ(dt->second, 9);
}

TEST(Rfc3339, rejects_partial_and_out_of_range_texts)
{
    // Most rows differ from a valid text in one place, so a refusal points at the rule for that
    // place. Several sit just past a limit: hour 24, minute 60, second 61, offset hour 24 and
    // offset minute 60.
    static constexpr std::string_view cases[] = {
        "",
        "2024-05-01",            // a date alone
        "12:00:00Z",             // a time alone
        "2024-05-01T12:00:00",   // no offset
        "2024-05-01 12:00:00Z",  // space instead of T
        "2024-05-01T12:00Z",     // no seconds
        "2024-5-01T12:00:00Z",
        "24-05-01T12:00:00Z",
        "2024-13-01T12:00:00Z",
        "2024-00-01T12:00:00Z",
        "2024-04-31T12:00:00Z",
        "2023-02-29T12:00:00Z",  // not a leap year
        "1900-02-29T12:00:00Z",  // divisible by 100 only
        "2024-05-00T12:00:00Z",
        "2024-05-01T24:00:00Z",
        "2024-05-01T12:60:00Z",
        "2024-05-01T12:00:61Z",
        "2024-05-01T12:00:00.Z",  // fraction without digits
        "2024-05-01T12:00:00+2:00",
        "2024-05-01T12:00:00+0200",
        "2024-05-01T12:00:00+24:00",
        "2024-05-01T12:00:00+02:60",
        "2024-05-01T12:00:00ZZ",
        "2024-05-01T12:00:00Z ",
        " 2024-05-01T12:00:00Z",
        "2024-05-01T12:00:00UTC",
        "+2024-05-01T12:00:00Z",
    };
    for (auto text : cases) {
        auto dt = base::parse_rfc3339(text);
        EXPECT_FALSE(dt) << text;
        if (!dt) {
            // The message has to contain the whole refused text, so that whoever reads it can tell
            // which value was wrong.
            EXPECT_NE(dt.error().find(std::string(text)), std::string::npos) << dt.error();
        }
    }
}

}  // namespace
