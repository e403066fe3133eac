// Host parsing for URLs: IPv6 and IPv4 addresses, opaque hosts and domains, the last
// through UTS #46 in ICU.
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/url_detail.h"

namespace base::url_detail {
namespace {

// Opaque hosts are tested against this set directly, domains through is_forbidden_domain_byte. '%'
// is absent, so an opaque host may carry percent escapes, and the remaining control bytes are left
// for parse_host to encode.
bool is_forbidden_host_byte(unsigned char c)
{
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
    }
}

// Applied to the output of domain_to_ascii, after percent-decoding, so a '%' seen here did not
// start a valid escape or was itself written as "%25". "a%2Fb" has become "a/b" by then and fails
// on the '/'.
bool is_forbidden_domain_byte(unsigned char c)
{
    return is_forbidden_host_byte(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// --- IPv6 -----------------------------------------------------------------------------

bool parse_ipv6(std::string_view in, std::array<std::uint16_t, 8>& address)
{
    // The zeros matter: pieces covered by "::" are not written again, and the dotted tail builds
    // its pieces by adding to what is there.
    address.fill(0);
    const std::size_t n = in.size();
    std::size_t p = 0;
    int piece = 0;
    int compress = -1;
    // Gives -1 past the end, which no byte can equal, so the lookahead below needs no bounds
    // checks of its own.
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return false;
        p += 2;
        // `compress` is the index of the first piece after "::". Counting a piece here makes "::"
        // stand for at least one zero piece.
        compress = ++piece;
    }
    while (at(p) != -1) {
        // More input after eight pieces is an error; the test also keeps address[piece] in range.
        if (piece == 8)
            return false;
        if (at(p) == ':') {
            if (compress != -1)
                return false;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Four digits at most, so `value` fits 16 bits. A fifth digit is neither '.' nor ':' and
        // fails below.
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return false;
            // The digits just read as hex are really the first decimal part of a dotted tail, so
            // step back and read them again.
            p -= static_cast<std::size_t>(length);
            // The dotted tail fills two pieces, so it can start at piece 6 at the latest.
            if (piece > 6)
                return false;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return false;
                }
                if (!is_ascii_digit(at(p)))
                    return false;
                while (is_ascii_digit(at(p))) {
                    const int number = at(p) - '0';
                    // A part that began with 0 takes no further digit: "0" passes, "01" fails.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return false;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255)
                        return false;
                    ++p;
                }
                // Two decimal parts share one piece: 192.168 gives 192 * 256 + 168 = 0xc0a8. That
                // is why `piece` moves on after the second and fourth parts only.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return false;
            // The tail has stored and counted its own pieces, so the store at the end of the loop
            // must be skipped.
            break;
        } else if (at(p) == ':') {
            ++p;
            // A lone colon may not end the address, so "1:" fails. In "1::" the second colon is
            // still unread here and the next round takes it.
            if (at(p) == -1)
                return false;
        } else if (at(p) != -1) {
            return false;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Move the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2" the 2 sits at index 2 with compress = 2 and piece = 3, so one swap puts it at index
    // 7.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return false;
    }
    return true;
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out)
{
    // The first longest run of two or more zero pieces is written as "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        // The strict comparison keeps the first of equally long runs, and starting best_len at 1
        // passes over a single zero piece. In 1:0:0:2:0:0:0:3 the run at index 4 wins, giving
        // "[1:0:0:2::3]".
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('[');
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0)
            continue;
        ignore0 = false;
        if (i == best) {
            // The piece before the run has already written one colon; only a run at the very start
            // needs both.
            out.append(i == 0 ? "::" : ":");
            ignore0 = true;
            continue;
        }
        const unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (v >> shift) & 15;
            // Leading zeros are dropped but the last digit is always written: 0x0db8 gives "db8"
            // and 0 gives "0".
            if (d != 0 || started || shift == 0) {
                out.push_back(hex[d]);
                started = true;
            }
        }
        if (i != 7)
            out.push_back(':');
    }
    out.push_back(']');
}

// --- IPv4 -----------------------------------------------------------------------------

constexpr std::uint64_t ipv4_number_cap = std::uint64_t{1} << 40;

// Parses one dotted part in decimal, octal ("0" prefix) or hex ("0x" prefix). Values are
// capped well above 2^32, which is enough to tell every too-large part.
bool parse_ipv4_number(std::string_view in, std::uint64_t& out)
{
    if (in.empty())
        return false;
    int radix = 10;
    // The size tests leave a lone "0" decimal. A bare "0x" has no digits left after the prefix and
    // is accepted as 0.
    if (in.size() >= 2 && in[0] == '0' && (in[1] | 0x20) == 'x') {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char ch : in) {
        const int c = static_cast<unsigned char>(ch);
        int d;
        if (radix == 16) {
            if (!is_ascii_hex(c))
                return false;
            d = hex_value(c);
        } else {
            // The radix test rejects 8 and 9 in octal, so "08" is not a number.
            if (!is_ascii_digit(c) || c - '0' >= radix)
                return false;
            d = c - '0';
        }
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
        // Clamping at every digit keeps the next multiplication far below 2^64, however long the
        // part is.
        if (value > ipv4_number_cap)
            value = ipv4_number_cap;
    }
    out = value;
    return true;
}

// Decides whether parse_host must read the host as IPv4. A true result commits it: if parse_ipv4
// then fails, the whole host fails instead of passing as a domain.
bool ends_in_a_number(std::string_view in)
{
    if (in.empty())
        return false;
    if (in.back() == '.') {
        in.remove_suffix(1);
        if (in.empty())
            return false;  // the only part was the empty one
    }
    const std::size_t dot = in.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
    if (!last.empty()) {
        // All-digit parts are accepted before the number parser is asked, since "09" is bad octal
        // yet must still count as a number. "a.09" is therefore rejected, not kept as a name.
        bool digits = true;
        for (const char c : last)
            digits = digits && is_ascii_digit(c);
        if (digits)
            return true;
    }
    std::uint64_t ignored;
    // This catches hex such as "0x1f"; an empty last part, as in "a..", gives false.
    return parse_ipv4_number(last, ignored);
}

// Accepts one to four parts, the last one filling all the bytes the earlier ones leave. `address`
// is written only on success.
bool parse_ipv4(std::string_view in, std::uint32_t& address)
{
    if (!in.empty() && in.back() == '.' && in.size() > 1)
        in.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = in.find('.', start);
        const std::string_view part =
            in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Must come before the parse, which would otherwise write a fifth element.
        if (count == 4)
            return false;
        if (!parse_ipv4_number(part, numbers[count]))
            return false;
        ++count;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255)
            return false;
    // The last part's limit depends on the bytes left to it: below 2^8 with four parts, below 2^32
    // when it stands alone.
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count))))
        return false;
    std::uint64_t ipv4 = numbers[count - 1];
    // The leading parts go in from the top byte down. "1.2.3" gives 3 + (1 << 24) + (2 << 16),
    // which is 1.2.0.3.
    for (std::size_t i = 0; i + 1 < count; ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    address = static_cast<std::uint32_t>(ipv4);
    return true;
}

void serialize_ipv4(std::uint32_t address, std::string& out)
{
    char buf[16];
    int len = 0;
    for (int i = 3; i >= 0; --i) {
        unsigned v = (address >> (8 * i)) & 255;
        if (v >= 100)
            buf[len++] = static_cast<char>('0' + v / 100);
        if (v >= 10)
            buf[len++] = static_cast<char>('0' + v / 10 % 10);
        buf[len++] = static_cast<char>('0' + v % 10);
        if (i)
            buf[len++] = '.';
    }
    out.append(buf, static_cast<std::size_t>(len));
}

// --- Domains --------------------------------------------------------------------------

const UIDNA* uts46()
{
    // Opened on first use and kept for the life of the process; initialisation of a function's
    // static is thread-safe. A failed open is remembered as null too, and domain_to_ascii reports
    // it on each call that needs ICU.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UIDNA* p = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return idna;
}

// The errors UTS #46 reports that count with CheckHyphens and VerifyDnsLength off.
constexpr std::uint32_t ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Appends the ASCII form of the domain to `out`. Forbidden bytes are not looked for here;
// parse_host checks the result.
bool domain_to_ascii(std::string_view domain, std::string& out, const char*& error)
{
    bool ascii = true;
    for (const char c : domain)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        // An ASCII domain is only lower-cased. Its "xn--" labels are taken as they are, not
        // decoded and validated, which is what the conformance data asks ("xn--" and
        // "xn--pokxncvks" are hosts).
        for (const char c : domain)
            out.push_back(ascii_lower(c));
        return true;
    }
    const UIDNA* idna = uts46();
    if (idna == nullptr) {
        error = "invalid URL: IDNA is unavailable";
        return false;
    }
    char stack[256];
    std::string heap;
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const auto length = static_cast<std::int32_t>(domain.size());
    std::int32_t written = uidna_nameToASCII_UTF8(idna, domain.data(), length, stack, sizeof stack, &info, &status);
    const char* result = stack;
    // ICU reports the length it needs on overflow, so the second call gets a buffer of exactly
    // that size. `status` must be reset first, because ICU functions return at once when handed a
    // failure code. The missing terminator is only a warning.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        heap.resize(static_cast<std::size_t>(written));
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        written = uidna_nameToASCII_UTF8(idna, domain.data(), length, heap.data(), written, &info, &status);
        result = heap.data();
    }
    // Failures arrive in two ways: `status` for the call itself, info.errors for problems with the
    // name.
    if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0) {
        error = "invalid URL: invalid international domain name";
        return false;
    }
    // Some characters map to nothing, such as the soft hyphen, so non-empty input can end up
    // empty; the empty-label error is among those ignored above.
    if (written == 0) {
        error = "invalid URL: empty host";
        return false;
    }
    out.append(result, static_cast<std::size_t>(written));
    return true;
}

}  // namespace

// The order of the steps matters. Brackets mean IPv6 for either kind of host; opaque hosts stop
// before any decoding; a domain is decoded, mapped to ASCII, checked for forbidden bytes and only
// then tried as IPv4. `error` is set only on failure, and `out` may then hold partial text.
bool parse_host(std::string_view input, bool is_opaque, std::string& out, const char*& error)
{
    out.clear();
    if (!input.empty() && input.front() == '[') {
        std::array<std::uint16_t, 8> address;
        if (input.back() != ']' || input.size() < 2 || !parse_ipv6(input.substr(1, input.size() - 2), address)) {
            error = "invalid URL: invalid IPv6 address";
            return false;
        }
        serialize_ipv6(address, out);
        return true;
    }
    if (is_opaque) {
        for (const char c : input) {
            if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
                error = "invalid URL: invalid host";
                return false;
            }
        }
        // What remains to encode is controls and non-ASCII bytes; existing percent escapes stay as
        // written.
        append_encoded(out, input, c0_control_set);
        return true;
    }

    // Percent-decode first: "%41" is a host's "A" as much as "A" is.
    thread_local std::string decoded;
    // The buffer is kept per thread so that its capacity is reused from call to call; it must be
    // emptied each time.
    decoded.clear();
    for (std::size_t i = 0; i < input.size(); ++i) {
        // A '%' without two hex digits after it is copied as it is, and the forbidden-byte check
        // then rejects it in an ASCII domain.
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(static_cast<unsigned char>(input[i + 1])) &&
            is_ascii_hex(static_cast<unsigned char>(input[i + 2]))) {
            decoded.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                                hex_value(static_cast<unsigned char>(input[i + 2]))));
            i += 2;
        } else {
            decoded.push_back(input[i]);
        }
    }
    if (!domain_to_ascii(decoded, out, error))
        return false;
    // This has to look at the final text, since both decoding and the IDNA mapping can produce
    // delimiters that the input did not show.
    for (const char c : out) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
            error = "invalid URL: invalid host";
            return false;
        }
    }
    if (ends_in_a_number(out)) {
        std::uint32_t address;
        if (!parse_ipv4(out, address)) {
            error = "invalid URL: invalid IPv4 address";
            return false;
        }
        out.clear();
        serialize_ipv4(address, out);
    }
    return true;
}

}  // namespace base::url_detail
