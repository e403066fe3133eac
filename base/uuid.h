// Random (version 4) UUIDs from the kernel's random source.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace base {

struct UuidError {
    int errno_value = 0;  // what getrandom(2) reported

    // "getrandom: <system error text>"
    std::string message() const;
};

// Fills the span completely; returns 0 or an errno value.
using RandomFill = int (*)(std::span<std::uint8_t> out);

// The kernel's source: getrandom(2), waiting for the pool to be initialised.
int system_random(std::span<std::uint8_t> out);

// Lower-case hyphenated text, 36 characters: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::expected<std::string, UuidError> uuid_v4(RandomFill fill = system_random);

// The text of the version 4 UUID made from these 16 random bytes.
std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> bytes);

}  // namespace base
