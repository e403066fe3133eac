/*
 * Checks and decodes UTF-8 through one shared routine, sequence_length, which judges the bytes at
 * a position and reports either a whole sequence or the size of the bad part. Validation stops at
 * the first bad part, lossy decoding replaces it and goes on, and utf8_sequence_at turns a good
 * sequence into its code point. The routine reads the first byte unasked, so its callers make sure
 * that at least one is left.
 */
#include "base/utf8.h"

#include <cstring>

namespace base {

namespace {

// Length of the well-formed sequence at p (1 to 4), or 0 if the bytes from p
// start an ill-formed one; `subpart` then holds how many bytes to replace.
std::size_t sequence_length(const unsigned char* p, std::size_t left, std::size_t& subpart)
{
    const unsigned char b0 = p[0];
    // At least one byte is always consumed, so the loop in decode_utf8_lossy cannot stall.
    subpart = 1;
    if (b0 < 0x80)
        return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0)
            lo = 0xA0;  // overlong
        else if (b0 == 0xED)
            hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0)
            lo = 0x90;  // overlong
        else if (b0 == 0xF4)
            hi = 0x8F;  // above U+10FFFF
    } else {
        // Continuation bytes, 0xC0, 0xC1 and anything above 0xF4 cannot start a sequence.
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (k >= left)
            return 0;
        const unsigned char b = p[k];
        const unsigned char klo = k == 1 ? lo : 0x80, khi = k == 1 ? hi : 0xBF;
        if (b < klo || b > khi)
            return 0;
        // Only bytes accepted so far count. For E2 82 41, 82 passes and 41 does not, so subpart is
        // 2 and the 'A' is decoded on its own.
        subpart = k + 1;
    }
    return need;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes)
{
    const unsigned char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left) {
        // ASCII runs are the common case for paths and texts: skip them eight at a time.
        while (left >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            // The mask tests the top bit of all eight bytes at once, so byte order is irrelevant;
            // memcpy allows any alignment.
            if (word & 0x8080808080808080ull)
                break;
            p += 8;
            left -= 8;
        }
        // The fast loop may have used up the input.
        if (!left)
            break;
        std::size_t subpart;
        std::size_t n = sequence_length(p, left, subpart);
        if (!n)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

bool is_valid_utf8(std::string_view bytes)
{
    return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string decode_utf8_lossy(std::string_view bytes)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    // Only a first guess: a replacement takes three bytes and may stand for one, so the text can
    // outgrow it.
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left) {
        std::size_t subpart;
        std::size_t n = sequence_length(p, left, subpart);
        if (n) {
            out.append(reinterpret_cast<const char*>(p), n);
        } else {
            out += replacement;
            n = subpart;
        }
        p += n;
        left -= n;
    }
    return out;
}

Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t at)
{
    if (at >= bytes.size())
        return {};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    std::size_t subpart;
    const std::size_t length = sequence_length(p, bytes.size() - at, subpart);
    if (length == 0)
        return {};
    // Indexed by sequence length. E2 82 AC keeps 2 from the lead byte, then gives 0x82 and finally
    // 0x20AC.
    static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t code = p[0] & lead_bits[length];
    for (std::size_t k = 1; k < length; ++k)
        code = (code << 6) | (p[k] & 0x3F);
    return {.length = length, .code = code};
}

}  // namespace base
