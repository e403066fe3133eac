// The URL parser's state machine, the serialiser and the accessors.
#include "base/url.h"

#include <string>

#include "base/url_detail.h"

namespace base {
using namespace url_detail;

namespace {

// Schemes with rules of their own, such as a backslash counting as a slash; all other schemes
// share not_special. A finished Url stores the value in scheme_kind_, and the parser casts it back
// when it reads a base.
enum SchemeKind : std::uint8_t { not_special, http, https, ws, wss, ftp, file };

SchemeKind kind_of(std::string_view s)
{
    switch (s.size()) {
    case 2: return s == "ws" ? ws : not_special;
    case 3: return s == "wss" ? wss : s == "ftp" ? ftp : not_special;
    case 4: return s == "http" ? http : s == "file" ? file : not_special;
    case 5: return s == "https" ? https : not_special;
    default: return not_special;
    }
}

std::uint16_t default_port(std::uint8_t kind)
{
    switch (kind) {
    case http:
    case ws: return 80;
    case https:
    case wss: return 443;
    case ftp: return 21;
    default: return 0;
    }
}

// The URL record while it is being parsed. One per thread is reused, so that parsing
// allocates only the resulting serialisation once the buffers have grown.
struct Record {
    // Components without their delimiters, already percent-encoded where the parser does so. The
    // path keeps its leading slash unless it is opaque.
    std::string scheme, username, password, host, path, query, fragment;
    // Empty both when no port was written and when the scheme's default was.
    std::optional<std::uint16_t> port;
    SchemeKind kind = not_special;
    bool has_host = false, opaque_path = false, has_query = false, has_fragment = false;

    void clear()
    {
        scheme.clear();
        username.clear();
        password.clear();
        host.clear();
        path.clear();
        query.clear();
        fragment.clear();
        port.reset();
        kind = not_special;
        has_host = opaque_path = has_query = has_fragment = false;
    }
};

// Positions in the URL grammar. A state handles one character at a time and may step the position
// back, so that the next state sees the same character.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Lies outside the range of an unsigned char, so the end of input can be handled like one more
// character.
constexpr int eof = -1;
constexpr std::size_t max_input_length = std::size_t{1} << 30;

bool is_windows_drive_letter(std::string_view s)
{
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool starts_with_windows_drive_letter(std::string_view s)
{
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
        return false;
    if (s.size() == 2)
        return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// A path held as "/seg/seg": its first segment is a normalised drive letter ("C:").
bool path_starts_with_drive_letter(std::string_view path)
{
    return path.size() >= 3 && path[0] == '/' && is_ascii_alpha(static_cast<unsigned char>(path[1])) &&
           path[2] == ':' && (path.size() == 3 || path[3] == '/');
}

bool is_single_dot(std::string_view s)
{
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

bool is_double_dot(std::string_view s)
{
    auto dot_at = [&](std::size_t& i) {
        if (i < s.size() && s[i] == '.') {
            ++i;
            return true;
        }
        if (i + 2 < s.size() && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') {
            i += 3;
            return true;
        }
        return false;
    };
    if (s.size() != 2 && s.size() != 4 && s.size() != 6)
        return false;
    std::size_t i = 0;
    return dot_at(i) && dot_at(i) && i == s.size();
}

// Copies `in` without tabs and newlines, with ill-formed UTF-8 replaced by U+FFFD, when it
// needs either; returns `in` itself otherwise.
std::string_view clean_input(std::string_view in, std::string& scratch)
{
    bool needs_copy = false;
    for (std::size_t i = 0; i < in.size() && !needs_copy;) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            needs_copy = c == '\t' || c == '\n' || c == '\r';
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Validity of a UTF-8 sequence after the Unicode Standard's table 3-7.
        const auto b = [&](std::size_t k) -> unsigned {
            return i + k < in.size() ? static_cast<unsigned char>(in[i + k]) : 0;
        };
        if (c >= 0xc2 && c <= 0xdf && (b(1) & 0xc0) == 0x80)
            len = 2;
        else if (c >= 0xe0 && c <= 0xef) {
            const unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
            if (b(1) >= lo && b(1) <= hi && (b(2) & 0xc0) == 0x80)
                len = 3;
        } else if (c >= 0xf0 && c <= 0xf4) {
            const unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
            if (b(1) >= lo && b(1) <= hi && (b(2) & 0xc0) == 0x80 && (b(3) & 0xc0) == 0x80)
                len = 4;
        }
        if (len == 0)
            needs_copy = true;
        i += len;
    }
    if (!needs_copy)
        return in;

    scratch.clear();
    for (std::size_t i = 0; i < in.size();) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            if (c != '\t' && c != '\n' && c != '\r')
                scratch.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const auto b = [&](std::size_t k) -> unsigned {
            return i + k < in.size() ? static_cast<unsigned char>(in[i + k]) : 0;
        };
        // Replaces each maximal ill-formed subpart with one U+FFFD.
        std::size_t len = 0, valid_prefix = 1;
        if (c >= 0xc2 && c <= 0xdf) {
            if ((b(1) & 0xc0) == 0x80)
                len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            const unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
            if (b(1) >= lo && b(1) <= hi) {
                valid_prefix = 2;
                if ((b(2) & 0xc0) == 0x80)
                    len = 3;
            }
        } else if (c >= 0xf0 && c <= 0xf4) {
            const unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
            if (b(1) >= lo && b(1) <= hi) {
                valid_prefix = 2;
                if ((b(2) & 0xc0) == 0x80) {
                    valid_prefix = 3;
                    if ((b(3) & 0xc0) == 0x80)
                        len = 4;
                }
            }
        }
        if (len) {
            scratch.append(in.data() + i, len);
            i += len;
        } else {
            scratch.append("\xEF\xBF\xBD");
            i += valid_prefix;
        }
    }
    return scratch;
}

}  // namespace

// Splits the work in two: parse fills a Record from the text, and serialize turns that into the
// final string with the offsets the accessors use.
struct UrlParser {
    static std::expected<Url, UrlError> parse(std::string_view input, const Url* base);
    static Url serialize(const Record& r);
};

std::expected<Url, UrlError> UrlParser::parse(std::string_view raw, const Url* base)
{
    auto fail = [](const char* message) { return std::unexpected(UrlError{message}); };
    // Offsets are 32-bit and percent-encoding can triple the input.
    if (raw.size() > max_input_length)
        return fail("invalid URL: too long");

    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20)
        ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20)
        --e;
    thread_local std::string cleaned;
    const std::string_view in = clean_input(raw.substr(b, e - b), cleaned);

    thread_local Record url;
    thread_local std::string buffer;
    url.clear();
    buffer.clear();

    // The base's components, read from its serialisation.
    std::string_view base_scheme, base_user, base_pass, base_host, base_path, base_query;
    if (base) {
        const std::string_view h = base->href_;
        base_scheme = h.substr(0, base->scheme_end_);
        if (base->has_host_) {
            base_user = h.substr(base->scheme_end_ + 3, base->user_end_ - base->scheme_end_ - 3);
            if (base->pass_end_ > base->user_end_)
                base_pass = h.substr(base->user_end_ + 1, base->pass_end_ - base->user_end_ - 1);
            base_host = h.substr(base->host_start_, base->host_end_ - base->host_start_);
        }
        base_path = h.substr(base->path_start_, base->path_end_ - base->path_start_);
        if (base->has_query_)
            base_query = h.substr(base->path_end_ + 1, base->query_end_ - base->path_end_ - 1);
    }
    auto copy_base_authority = [&] {
        url.username.assign(base_user);
        url.password.assign(base_pass);
        url.has_host = base->has_host_;
        url.host.assign(base_host);
        url.port = base->port_;
    };
    auto copy_base_query = [&] {
        url.has_query = base->has_query_;
        url.query.assign(base_query);
    };
    auto special = [&] { return url.kind != not_special; };
    auto shorten_path = [&] {
        if (url.kind == file && url.path.size() == 3 && path_starts_with_drive_letter(url.path))
            return;
        const std::size_t slash = url.path.rfind('/');
        if (slash != std::string::npos)
            url.path.resize(slash);
    };
    auto remaining_starts_with = [&](std::ptrdiff_t p, char ch) {
        return static_cast<std::size_t>(p + 1) < in.size() && in[static_cast<std::size_t>(p + 1)] == ch;
    };

    const auto n = static_cast<std::ptrdiff_t>(in.size());
    State state = State::scheme_start;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const char* host_error = nullptr;

    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = p < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(p)]) : eof;
        switch (state) {
        case State::scheme_start:
            if (is_ascii_alpha(c)) {
                buffer.push_back(static_cast<char>(c | 0x20));
                state = State::scheme;
            } else {
                state = State::no_scheme;
                --p;
            }
            break;

        case State::scheme:
            if (c != eof && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
                buffer.push_back(static_cast<char>(is_ascii_alpha(c) ? c | 0x20 : c));
            } else if (c == ':') {
                url.scheme.assign(buffer);
                url.kind = kind_of(url.scheme);
                buffer.clear();
                if (url.kind == file) {
                    state = State::file;
                } else if (special() && base && base_scheme == url.scheme) {
                    state = State::special_relative_or_authority;
                } else if (special()) {
                    state = State::special_authority_slashes;
                } else if (remaining_starts_with(p, '/')) {
                    state = State::path_or_authority;
                    ++p;
                } else {
                    url.opaque_path = true;
                    state = State::opaque_path;
                }
            } else {
                buffer.clear();
                state = State::no_scheme;
                p = -1;
            }
            break;

        case State::no_scheme:
            if (!base || (base->opaque_path_ && c != '#'))
                return fail("invalid URL: relative URL without a base");
            if (base->opaque_path_) {
                url.scheme.assign(base_scheme);
                url.kind = static_cast<SchemeKind>(base->scheme_kind_);
                url.path.assign(base_path);
                url.opaque_path = true;
                copy_base_query();
                url.has_fragment = true;
                state = State::fragment;
            } else {
                state = base->scheme_kind_ == file ? State::file : State::relative;
                --p;
            }
            break;

        case State::special_relative_or_authority:
            if (c == '/' && remaining_starts_with(p, '/')) {
                state = State::special_authority_ignore_slashes;
                ++p;
            } else {
                state = State::relative;
                --p;
            }
            break;

        case State::path_or_authority:
            if (c == '/') {
                state = State::authority;
            } else {
                state = State::path;
                --p;
            }
            break;

        case State::relative:
            url.scheme.assign(base_scheme);
            url.kind = static_cast<SchemeKind>(base->scheme_kind_);
            if (c == '/' || (special() && c == '\\')) {
                state = State::relative_slash;
            } else {
                copy_base_authority();
                url.path.assign(base_path);
                copy_base_query();
                if (c == '?') {
                    url.has_query = true;
                    url.query.clear();
                    state = State::query;
                } else if (c == '#') {
                    url.has_fragment = true;
                    state = State::fragment;
                } else if (c != eof) {
                    url.has_query = false;
                    url.query.clear();
                    shorten_path();
                    state = State::path;
                    --p;
                }
            }
            break;

        case State::relative_slash:
            if (special() && (c == '/' || c == '\\')) {
                state = State::special_authority_ignore_slashes;
            } else if (c == '/') {
                state = State::authority;
            } else {
                copy_base_authority();
                state = State::path;
                --p;
            }
            break;

        case State::special_authority_slashes:
            if (c == '/' && remaining_starts_with(p, '/')) {
                state = State::special_authority_ignore_slashes;
                ++p;
            } else {
                state = State::special_authority_ignore_slashes;
                --p;
            }
            break;

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state = State::authority;
                --p;
            }
            break;

        case State::authority:
            if (c == '@') {
                if (at_sign_seen)
                    buffer.insert(0, "%40");
                at_sign_seen = true;
                for (const char ch : buffer) {
                    if (ch == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                                   userinfo_set);
                }
                buffer.clear();
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (at_sign_seen && buffer.empty())
                    return fail("invalid URL: missing host");
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::host;
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::host:
            if (c == ':' && !inside_brackets) {
                if (buffer.empty())
                    return fail("invalid URL: missing host");
                if (!parse_host(buffer, !special(), url.host, host_error))
                    return fail(host_error);
                url.has_host = true;
                buffer.clear();
                state = State::port;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                --p;
                if (special() && buffer.empty())
                    return fail("invalid URL: missing host");
                if (!parse_host(buffer, !special(), url.host, host_error))
                    return fail(host_error);
                url.has_host = true;
                buffer.clear();
                state = State::path_start;
            } else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::port:
            if (is_ascii_digit(c)) {
                buffer.push_back(static_cast<char>(c));
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (const char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        if (port > 65535)
                            return fail("invalid URL: invalid port");
                    }
                    if (special() && port == default_port(url.kind))
                        url.port.reset();
                    else
                        url.port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::path_start;
                --p;
            } else {
                return fail("invalid URL: invalid port");
            }
            break;

        case State::file:
            url.scheme.assign("file");
            url.kind = file;
            url.has_host = true;
            url.host.clear();
            if (c == '/' || c == '\\') {
                state = State::file_slash;
            } else if (base && base->scheme_kind_ == file) {
                url.host.assign(base_host);
                url.has_host = base->has_host_;
                url.path.assign(base_path);
                copy_base_query();
                if (c == '?') {
                    url.has_query = true;
                    url.query.clear();
                    state = State::query;
                } else if (c == '#') {
                    url.has_fragment = true;
                    state = State::fragment;
                } else if (c != eof) {
                    url.has_query = false;
                    url.query.clear();
                    if (!starts_with_windows_drive_letter(in.substr(static_cast<std::size_t>(p))))
                        shorten_path();
                    else
                        url.path.clear();
                    state = State::path;
                    --p;
                }
            } else {
                state = State::path;
                --p;
            }
            break;

        case State::file_slash:
            if (c == '/' || c == '\\') {
                state = State::file_host;
            } else {
                if (base && base->scheme_kind_ == file) {
                    url.host.assign(base_host);
                    url.has_host = base->has_host_;
                    if (!starts_with_windows_drive_letter(in.substr(static_cast<std::size_t>(p))) &&
                        path_starts_with_drive_letter(base_path))
                        url.path.assign(base_path.substr(0, 3));
                }
                state = State::path;
                --p;
            }
            break;

        case State::file_host:
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (is_windows_drive_letter(buffer)) {
                    // The drive letter stays in the buffer and becomes the first segment.
                    state = State::path;
                } else if (buffer.empty()) {
                    url.has_host = true;
                    url.host.clear();
                    state = State::path_start;
                } else {
                    if (!parse_host(buffer, false, url.host, host_error))
                        return fail(host_error);
                    if (url.host == "localhost")
                        url.host.clear();
                    url.has_host = true;
                    buffer.clear();
                    state = State::path_start;
                }
            } else {
                buffer.push_back(static_cast<char>(c));
            }
            break;

        case State::path_start:
            if (special()) {
                state = State::path;
                if (c != '/' && c != '\\')
                    --p;
            } else if (c == '?') {
                url.has_query = true;
                state = State::query;
            } else if (c == '#') {
                url.has_fragment = true;
                state = State::fragment;
            } else if (c != eof) {
                state = State::path;
                if (c != '/')
                    --p;
            }
            break;

        case State::path:
            if (c == eof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special() && c == '\\');
                if (is_double_dot(buffer)) {
                    shorten_path();
                    if (!slash)
                        url.path.push_back('/');
                } else if (is_single_dot(buffer)) {
                    if (!slash)
                        url.path.push_back('/');
                } else {
                    if (url.kind == file && url.path.empty() && is_windows_drive_letter(buffer))
                        buffer[1] = ':';
                    url.path.push_back('/');
                    url.path.append(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.has_query = true;
                    state = State::query;
                } else if (c == '#') {
                    url.has_fragment = true;
                    state = State::fragment;
                }
            } else {
                append_encoded(buffer, static_cast<unsigned char>(c), path_set);
            }
            break;

        case State::opaque_path:
            if (c == '?') {
                url.has_query = true;
                state = State::query;
            } else if (c == '#') {
                url.has_fragment = true;
                state = State::fragment;
            } else if (c == ' ') {
                // A space before the query or fragment is encoded so that it cannot end the
                // path and be stripped when the URL is parsed again.
                if (remaining_starts_with(p, '?') || remaining_starts_with(p, '#'))
                    url.path.append("%20");
                else
                    url.path.push_back(' ');
            } else if (c != eof) {
                append_encoded(url.path, static_cast<unsigned char>(c), c0_control_set);
            }
            break;

        case State::query:
            if (c == '#') {
                url.has_fragment = true;
                state = State::fragment;
            } else if (c != eof) {
                append_encoded(url.query, static_cast<unsigned char>(c), special() ? special_query_set : query_set);
            }
            break;

        case State::fragment:
            if (c != eof)
                append_encoded(url.fragment, static_cast<unsigned char>(c), fragment_set);
            break;
        }
        if (p >= n)
            break;
    }
    return serialize(url);
}

Url UrlParser::serialize(const Record& r)
{
    Url u;
    std::string& h = u.href_;
    h.reserve(r.scheme.size() + r.username.size() + r.password.size() + r.host.size() + r.path.size() + r.query.size() +
              r.fragment.size() + 16);
    auto pos = [&] { return static_cast<std::uint32_t>(h.size()); };
    h.append(r.scheme);
    u.scheme_end_ = pos();
    h.push_back(':');
    if (r.has_host) {
        h.append("//");
        if (!r.username.empty() || !r.password.empty()) {
            h.append(r.username);
            u.user_end_ = pos();
            if (!r.password.empty()) {
                h.push_back(':');
                h.append(r.password);
            }
            u.pass_end_ = pos();
            h.push_back('@');
        } else {
            u.user_end_ = u.pass_end_ = pos();
        }
        u.host_start_ = pos();
        h.append(r.host);
        u.host_end_ = pos();
        if (r.port) {
            h.push_back(':');
            char digits[8];
            int len = 0;
            unsigned v = *r.port;
            do {
                digits[len++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v);
            while (len)
                h.push_back(digits[--len]);
        }
    } else {
        u.user_end_ = u.pass_end_ = u.host_start_ = u.host_end_ = pos();
        // Keeps a path that starts with an empty segment from reading as an authority.
        if (!r.opaque_path && r.path.size() > 1 && r.path[0] == '/' && r.path[1] == '/')
            h.append("/.");
    }
    u.path_start_ = pos();
    h.append(r.path);
    u.path_end_ = pos();
    if (r.has_query) {
        h.push_back('?');
        h.append(r.query);
    }
    u.query_end_ = pos();
    if (r.has_fragment) {
        h.push_back('#');
        h.append(r.fragment);
    }
    u.port_ = r.port;
    u.scheme_kind_ = r.kind;
    u.has_host_ = r.has_host;
    u.has_query_ = r.has_query;
    u.has_fragment_ = r.has_fragment;
    u.opaque_path_ = r.opaque_path;
    return u;
}

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url* base)
{
    return UrlParser::parse(input, base);
}

std::string_view Url::href_without_fragment() const
{
    return std::string_view(href_).substr(0, query_end_);
}

std::string Url::protocol() const
{
    return href_.substr(0, scheme_end_ + 1);
}

std::string Url::username() const
{
    if (!has_host_)
        return {};
    return href_.substr(scheme_end_ + 3, user_end_ - scheme_end_ - 3);
}

std::string Url::password() const
{
    if (pass_end_ <= user_end_)
        return {};
    return href_.substr(user_end_ + 1, pass_end_ - user_end_ - 1);
}

std::string Url::host() const
{
    if (!has_host_)
        return {};
    return href_.substr(host_start_, path_start_ - host_start_);
}

std::string Url::hostname() const
{
    return std::string(hostname_view());
}

std::string_view Url::hostname_view() const
{
    return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

std::string Url::port() const
{
    if (!port_)
        return {};
    return std::to_string(*port_);
}

std::string Url::pathname() const
{
    return std::string(pathname_view());
}

std::string_view Url::pathname_view() const
{
    return std::string_view(href_).substr(path_start_, path_end_ - path_start_);
}

std::optional<std::string_view> Url::query() const
{
    if (!has_query_)
        return std::nullopt;
    return std::string_view(href_).substr(path_end_ + 1, query_end_ - path_end_ - 1);
}

std::optional<std::string_view> Url::fragment() const
{
    if (!has_fragment_)
        return std::nullopt;
    return std::string_view(href_).substr(query_end_ + 1);
}

std::string Url::search() const
{
    if (query_end_ - path_end_ <= 1)
        return {};
    return href_.substr(path_end_, query_end_ - path_end_);
}

std::string Url::hash() const
{
    if (!has_fragment_ || href_.size() - query_end_ <= 1)
        return {};
    return href_.substr(query_end_);
}

std::string Url::origin() const
{
    switch (scheme_kind_) {
    case http:
    case https:
    case ws:
    case wss:
    case ftp: {
        std::string o = href_.substr(0, scheme_end_ + 3);
        o.append(href_, host_start_, path_start_ - host_start_);
        return o;
    }
    default: break;
    }
    if (scheme() == "blob") {
        // A blob URL's origin is that of the URL in its path, for web origins only.
        const auto inner = Url::parse(pathname_view());
        if (inner && (inner->scheme_kind_ == http || inner->scheme_kind_ == https))
            return inner->origin();
    }
    return "null";
}

std::string_view Url::scheme() const
{
    return std::string_view(href_).substr(0, scheme_end_);
}

std::optional<std::uint16_t> Url::port_number() const
{
    return port_;
}

std::uint16_t Url::port_or_default() const
{
    return port_ ? *port_ : default_port(scheme_kind_);
}

bool Url::is_special() const
{
    return scheme_kind_ != not_special;
}

}  // namespace base
