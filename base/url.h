// URL parsing and serialisation after the WHATWG URL Standard.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct UrlError {
    std::string message;
};

// A parsed URL. It is held as its serialisation plus the offsets of the components inside
// it, so that a URL costs one string and reading a component costs nothing.
class Url {
public:
    // Parses `input` against an optional base URL.
    static std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

    // The serialisation ("href").
    const std::string& href() const { return href_; }
    // The serialisation without "#" and the fragment.
    std::string_view href_without_fragment() const;

    // The URL API's accessors, as the standard's URL object gives them.
    std::string protocol() const;  // "https:"
    std::string username() const;
    std::string password() const;
    std::string host() const;  // hostname plus ":port" when a port is set
    std::string hostname() const;
    std::string port() const;  // "" when none
    std::string pathname() const;
    std::string search() const;  // "" or "?..."
    std::string hash() const;    // "" or "#..."
    std::string origin() const;

    std::string_view scheme() const;  // "https", no colon
    std::optional<std::uint16_t> port_number() const;
    std::uint16_t port_or_default() const;  // 0 when the scheme has no default
    bool is_special() const;

    // The record's own components, without the delimiters the accessors add. Unlike
    // search() and hash(), these tell an empty query or fragment from an absent one.
    bool has_host() const { return has_host_; }
    std::string_view hostname_view() const;
    std::string_view pathname_view() const;
    std::optional<std::string_view> query() const;     // without "?"
    std::optional<std::string_view> fragment() const;  // without "#"
    bool has_opaque_path() const { return opaque_path_; }
    bool has_credentials() const { return has_host_ && host_start_ > scheme_end_ + 3; }

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
    friend struct UrlParser;

    // href_ = scheme ":" ["//" [user [":" pass] "@"] host [":" port]] ["/."] path
    //         ["?" query] ["#" fragment]
    std::string href_;
    std::uint32_t scheme_end_ = 0;  // the ":" after the scheme
    std::uint32_t user_end_ = 0;    // end of the username (authority only)
    std::uint32_t pass_end_ = 0;    // end of the password, == user_end_ without one
    std::uint32_t host_start_ = 0, host_end_ = 0;
    std::uint32_t path_start_ = 0, path_end_ = 0;
    std::uint32_t query_end_ = 0;  // == path_end_ without a query
    std::optional<std::uint16_t> port_;
    std::uint8_t scheme_kind_ = 0;
    bool has_host_ = false, has_query_ = false, has_fragment_ = false, opaque_path_ = false;
};

}  // namespace base
