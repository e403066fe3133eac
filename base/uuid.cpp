/*
 * Makes version 4 UUID text in two steps: a fill function supplies 16 bytes, then
 * uuid_v4_from_bytes sets the fixed bits and formats them. A non-zero result from the fill
 * function becomes a UuidError and no text is made.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>

#include "base/errno_text.h"

namespace base {

std::string UuidError::message() const
{
    return errno_text("getrandom", errno_value);
}

int system_random(std::span<std::uint8_t> out)
{
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // getrandom may return fewer bytes than asked, so the loop continues behind those already
        // filled.
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> b)
{
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before these bytes give groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

std::expected<std::string, UuidError> uuid_v4(RandomFill fill)
{
    std::array<std::uint8_t, 16> bytes{};
    if (int err = fill(bytes); err != 0)
        return std::unexpected(UuidError{err});
    return uuid_v4_from_bytes(bytes);
}

}  // namespace base
