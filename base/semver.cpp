/*
 * Parses version texts of the form major.minor.patch with optional pre-release and build parts,
 * writes them back and orders them. Parsing cuts off the build text, then the pre-release text,
 * and splits what remains at its dots before checking the pieces; the first fault found ends it
 * with a message. Identifiers stay strings, so their length is not limited by an integer type, and
 * the comparisons work out again which of them are numeric. An empty identifier list stands for an
 * absent part.
 */
#include "base/semver.h"

#include <algorithm>
#include <limits>

namespace base {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool is_numeric(std::string_view id)
{
    // all_of is true for an empty range, so emptiness is tested apart.
    return !id.empty() && std::all_of(id.begin(), id.end(), is_digit);
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view name)
{
    if (part.empty())
        return std::unexpected("the " + std::string(name) + " version number is empty");
    if (!is_numeric(part))
        return std::unexpected("the " + std::string(name) + " version number \"" + std::string(part) +
                               "\" is not a decimal number");
    // A single "0" is a valid number; "01" is refused.
    if (part.size() > 1 && part[0] == '0')
        return std::unexpected("the " + std::string(name) + " version number \"" + std::string(part) +
                               "\" has a leading zero");
    std::uint64_t value = 0;
    for (char c : part) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161, the digit 5 still fits and gives the 64-bit maximum, while 6 lowers
        // the bound to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::unexpected("the " + std::string(name) + " version number \"" + std::string(part) +
                                   "\" is too large");
        value = value * 10 + digit;
    }
    return value;
}

enum class Section { Pre, Build };

// Splits at dots, so "alpha.1" gives "alpha" and "1". An empty text, or a leading, trailing or
// doubled dot, produces an empty identifier and thus an error. A successful result therefore holds
// at least one identifier, which is what lets an empty list mean an absent part.
std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, Section section)
{
    const char* what = section == Section::Pre ? "pre-release" : "build metadata";
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        auto id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty())
            return std::unexpected(std::string("empty identifier in the ") + what);
        for (char c : id) {
            if (!is_identifier_char(c))
                return std::unexpected(std::string("invalid character '") + c + "' in the " + what + " identifier \"" +
                                       std::string(id) + "\"");
        }
        // Build metadata may keep leading zeros; a numeric pre-release identifier may not.
        if (section == Section::Pre && id.size() > 1 && id[0] == '0' && is_numeric(id))
            return std::unexpected("the pre-release identifier \"" + std::string(id) + "\" has a leading zero");
        ids.emplace_back(id);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return ids;
}

// Numeric identifiers are compared by value without converting, so that
// arbitrarily long ones still order correctly.
std::strong_ordering compare_numeric_value(std::string_view a, std::string_view b)
{
    // A number made only of zeros becomes an empty view, which is shorter than any other value.
    auto strip = [](std::string_view s) {
        auto nz = s.find_first_not_of('0');
        return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
    };
    auto va = strip(a), vb = strip(b);
    // Without leading zeros the longer number is the larger, so "10" ranks above "9"; at equal
    // length the order of the digits as text is the order of the values.
    if (va.size() != vb.size())
        return va.size() <=> vb.size();
    return va.compare(vb) <=> 0;
}

// Case matters: uppercase letters come before lowercase ones in ASCII, so "Beta" ranks below
// "alpha".
std::strong_ordering compare_bytes(std::string_view a, std::string_view b)
{
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    // The operands are swapped on purpose: for 1.0.0 against 1.0.0-rc this compares 1 with 0 and
    // yields greater. Two empty lists are equal.
    if (a.empty() || b.empty())
        return b.size() <=> a.size();  // no pre-release ranks above any pre-release
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // Two numeric identifiers compare by value, so 2 ranks below 11. A numeric one ranks below
        // one that is not, so "1" comes before "alpha".
        bool na = is_numeric(a[i]), nb = is_numeric(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (na && nb)
            c = compare_numeric_value(a[i], b[i]);
        else if (na != nb)
            c = na ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            c = compare_bytes(a[i], b[i]);
        if (c != 0)
            return c;
    }
    // All shared identifiers are equal, so the longer list ranks higher: "alpha" comes before
    // "alpha.1".
    return a.size() <=> b.size();
}

// Build metadata ranks too, and totally: equal numeric values written with more
// leading zeros rank higher, so that two different texts never compare equal.
std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool na = is_numeric(a[i]), nb = is_numeric(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (na && nb) {
            c = compare_numeric_value(a[i], b[i]);
            if (c == 0)
                c = a[i].size() <=> b[i].size();
        } else if (na != nb) {
            c = na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            c = compare_bytes(a[i], b[i]);
        }
        if (c != 0)
            return c;
    }
    // An empty list needs no special case here and ranks lowest, so 1.0.0 comes before 1.0.0+1,
    // the reverse of the pre-release rule.
    return a.size() <=> b.size();
}

void append_joined(std::string& out, const std::vector<std::string>& ids)
{
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i)
            out += '.';
        out += ids[i];
    }
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text)
{
    if (text.empty())
        return std::unexpected(std::string("empty version text"));

    std::string_view rest = text;
    std::string_view build_text, pre_text;
    // The flags tell "1.0.0-" from "1.0.0": the first has an empty pre-release text and must fail,
    // the second has none.
    bool has_build = false, has_pre = false;
    // The build part is cut off first because it may contain hyphens: in "1.0.0+a-b" the hyphen
    // starts no pre-release. A second plus stays in the build text and is refused there as an
    // invalid character.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        build_text = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        has_build = true;
    }
    // Only the first hyphen separates; "1.0.0-a-b" has the single pre-release identifier "a-b".
    if (auto minus = rest.find('-'); minus != std::string_view::npos) {
        pre_text = rest.substr(minus + 1);
        rest = rest.substr(0, minus);
        has_pre = true;
    }

    std::string_view parts[3];
    std::size_t count = 0, start = 0;
    while (true) {
        auto dot = rest.find('.', start);
        if (count == 3)
            return std::unexpected("unexpected text after the patch number in \"" + std::string(text) + "\"");
        parts[count++] = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (count < 3)
        return std::unexpected("\"" + std::string(text) + "\" is not of the form major.minor.patch");

    Version v;
    static constexpr std::string_view names[] = {"major", "minor", "patch"};
    // Must keep the order of `names` and `parts`, since one index serves all three.
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto number = parse_number(parts[i], names[i]);
        if (!number)
            return std::unexpected(number.error());
        *fields[i] = *number;
    }
    if (has_pre) {
        auto ids = parse_identifiers(pre_text, Section::Pre);
        if (!ids)
            return std::unexpected(ids.error());
        v.pre = std::move(*ids);
    }
    if (has_build) {
        auto ids = parse_identifiers(build_text, Section::Build);
        if (!ids)
            return std::unexpected(ids.error());
        v.build = std::move(*ids);
    }
    return v;
}

// Gives back the text that parse accepted, because the three numbers cannot have had leading zeros
// and the identifiers are kept as written.
std::string Version::to_string() const
{
    std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    if (!pre.empty()) {
        out += '-';
        append_joined(out, pre);
    }
    if (!build.empty()) {
        out += '+';
        append_joined(out, build);
    }
    return out;
}

// The first level that differs decides, so build metadata counts only when all else is equal.
std::strong_ordering operator<=>(const Version& a, const Version& b)
{
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    if (auto c = compare_pre(a.pre, b.pre); c != 0)
        return c;
    return compare_build(a.build, b.build);
}

}  // namespace base
