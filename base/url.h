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

class Url {
public:
    // Parses `input` against an optional base URL.
    static std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

    // The serialisation ("href").
    const std::string& href() const { return href_; }

    // The URL API's accessors, as the standard's URL object gives them.
    std::string protocol() const;  // "https:"
    std::string username() const;
    std::string password() const;
    std::string host() const;      // hostname plus ":port" when a port is set
    std::string hostname() const;
    std::string port() const;      // "" when none
    std::string pathname() const;
    std::string search() const;    // "" or "?..."
    std::string hash() const;      // "" or "#..."
    std::string origin() const;

    std::string_view scheme() const;               // "https", no colon
    std::optional<std::uint16_t> port_number() const;
    std::uint16_t port_or_default() const;         // 0 when the scheme has no default
    bool is_special() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

    // Internal representation; owned by the parser.
    struct Parts;

private:
    std::string href_;
    // Component boundaries inside href_, filled by the parser.
    std::uint32_t scheme_end_ = 0, username_end_ = 0, host_start_ = 0, host_end_ = 0,
                  port_end_ = 0, path_end_ = 0, query_end_ = 0;
    bool has_authority_ = false, has_port_ = false, has_query_ = false, has_fragment_ = false;
    std::optional<std::uint16_t> port_value_;
    friend struct UrlBuilder;
};

}  // namespace base
