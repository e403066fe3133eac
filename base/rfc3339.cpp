/*
 * Parses a date-time strictly from left to right: a cursor consumes fixed-width digit groups and
 * single separators, and the date, the time and the offset are each range-checked before the parse
 * moves on. The fields are stored as written, and only at the end are they combined into seconds
 * since 1970. The first mismatch ends the parse with a message that quotes the whole input.
 */
#include "base/rfc3339.h"

namespace base {

namespace {

bool is_leap_year(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month indexes the table, so it must be 1 to 12; parse_rfc3339 checks it before the day.
    return m == 2 && is_leap_year(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(int y, int m, int d)
{
    // Years are counted from March here, which puts the leap day at the end of its year.
    y -= m <= 2;
    // Division truncates towards zero, so 399 is taken off first to round negative years down:
    // January of year 0 becomes y = -1 and era -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of the March-based year, from 0. For 1 May, (153 * 2 + 2) / 5 = 61, the days of March
    // and April.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days. 1970-01-01 gives era 4 and doe 135080, and 584388 + 135080 -
    // 719468 = 0.
    return era * 146097 + doe - 719468;
}

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    // On failure neither the position nor `out` changes.
    bool digits(int count, int& out)
    {
        if (pos_ + static_cast<std::size_t>(count) > text_.size())
            return false;
        int value = 0;
        for (int i = 0; i < count; ++i) {
            char c = text_[pos_ + i];
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        out = value;
        return true;
    }

    bool literal(char c)
    {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    bool either(char a, char b) { return literal(a) || literal(b); }
    bool at_end() const { return pos_ == text_.size(); }
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    std::size_t pos() const { return pos_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::unexpected<std::string> fail(std::string_view what, std::string_view text)
{
    return std::unexpected(std::string(what) + " in \"" + std::string(text) + "\"");
}

}  // namespace

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text)
{
    DateTime dt;
    Cursor c(text);
    if (!c.digits(4, dt.year) || !c.literal('-') || !c.digits(2, dt.month) || !c.literal('-') || !c.digits(2, dt.day))
        return fail("expected a date of the form YYYY-MM-DD", text);
    if (dt.month < 1 || dt.month > 12)
        return fail("month out of range", text);
    if (dt.day < 1 || dt.day > days_in_month(dt.year, dt.month))
        return fail("day out of range for its month", text);
    if (c.at_end())
        return fail("missing the time of day (a date alone is not a date-time)", text);
    if (!c.either('T', 't'))
        return fail("expected 'T' between the date and the time", text);
    if (!c.digits(2, dt.hour) || !c.literal(':') || !c.digits(2, dt.minute) || !c.literal(':') ||
        !c.digits(2, dt.second))
        return fail("expected a time of the form hh:mm:ss", text);
    if (dt.hour > 23)
        return fail("hour out of range", text);
    if (dt.minute > 59)
        return fail("minute out of range", text);
    if (dt.second > 60)
        return fail("second out of range", text);

    if (c.literal('.')) {
        int digits = 0;
        std::uint32_t ns = 0;
        while (c.peek() >= '0' && c.peek() <= '9') {
            int d = 0;
            c.digits(1, d);
            // Digits past the ninth are consumed but dropped, which keeps ns below 10^9 and so
            // within 32 bits.
            if (digits < 9)
                ns = ns * 10 + static_cast<std::uint32_t>(d);
            ++digits;
        }
        if (digits == 0)
            return fail("expected digits after the decimal point", text);
        // ".5" leaves ns = 5 after one digit; eight more factors of ten make it 500000000.
        for (int i = digits; i < 9; ++i)
            ns *= 10;
        dt.nanosecond = ns;
    }

    if (c.either('Z', 'z')) {
        dt.offset_seconds = 0;
    } else if (c.peek() == '+' || c.peek() == '-') {
        const bool negative = c.peek() == '-';
        c.literal(c.peek());
        int oh = 0, om = 0;
        if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om))
            return fail("expected a time offset of the form +hh:mm or -hh:mm", text);
        if (oh > 23 || om > 59)
            return fail("time offset out of range", text);
        dt.offset_seconds = (negative ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
        return fail("expected a time offset ('Z', +hh:mm or -hh:mm)", text);
    }
    if (!c.at_end())
        return fail("unexpected text after the time offset", text);

    // The offset says how far the written time is ahead of UTC, so it is subtracted: 12:00 at
    // +02:00 is 10:00 UTC.
    dt.unix_seconds = days_from_civil(dt.year, dt.month, dt.day) * 86400 + dt.hour * 3600 + dt.minute * 60 + dt.second -
                      dt.offset_seconds;
    return dt;
}

}  // namespace base
