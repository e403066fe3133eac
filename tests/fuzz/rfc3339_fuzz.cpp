// The RFC 3339 parser: an accepted date-time has fields in range and an
// instant that agrees with them.
#include "base/rfc3339.h"
#include "fuzz_input.h"

namespace {

bool is_leap(std::int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month)
{
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the given civil date, counted naively (the parser's
// own arithmetic is a different formula).
std::int64_t days_since_epoch(int year, int month, int day)
{
    std::int64_t days = 0;
    for (int y = 1970; y < year; ++y)
        days += is_leap(y) ? 366 : 365;
    for (int y = year; y < 1970; ++y)
        days -= is_leap(y) ? 366 : 365;
    for (int m = 1; m < month; ++m)
        days += days_in_month(year, m);
    return days + day - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = base::parse_rfc3339(text);
    if (!parsed) {
        FUZZ_CHECK(!parsed.error().empty());
        return 0;
    }
    const base::DateTime& t = *parsed;
    FUZZ_CHECK(t.year >= 0 && t.year <= 9999);
    FUZZ_CHECK(t.month >= 1 && t.month <= 12);
    FUZZ_CHECK(t.day >= 1 && t.day <= days_in_month(t.year, t.month));
    FUZZ_CHECK(t.hour >= 0 && t.hour <= 23);
    FUZZ_CHECK(t.minute >= 0 && t.minute <= 59);
    FUZZ_CHECK(t.second >= 0 && t.second <= 60);
    FUZZ_CHECK(t.nanosecond < 1'000'000'000u);
    FUZZ_CHECK(t.offset_seconds > -86400 && t.offset_seconds < 86400);
    std::int64_t expected =
        days_since_epoch(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second - t.offset_seconds;
    FUZZ_CHECK(t.unix_seconds == expected);
    return 0;
}
