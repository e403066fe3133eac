// RFC 3339 date-time parsing ("2024-05-01T12:00:00Z", "2024-05-01t12:00:00.5+02:00").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base {

struct DateTime {
    // The fields as written.
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;  // second may be 60 (leap second)
    std::uint32_t nanosecond = 0;          // fraction truncated to nanoseconds
    std::int32_t offset_seconds = 0;       // east of UTC; "Z" and "-00:00" are 0

    // The instant. A leap second 60 counts as the first second of the next minute.
    std::int64_t unix_seconds = 0;
};

// Only the full date-time form is accepted: a date alone or a time alone is an error.
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace base
