// A small HTTPS GET client on libcurl. Each call builds a fresh client: no
// connection, cookie or TLS session is kept between calls (get_many shares
// its connections among the requests of that one call). Certificates are
// verified against the bundle named by SSL_CERT_FILE and the directory named
// by SSL_CERT_DIR (read at every call; /etc/ssl/certs/ca-certificates.crt and
// /etc/ssl/certs when unset). No compressed encoding is asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds default_connect_timeout{30'000};

// A transfer that moves fewer than `bytes_per_second` on average over a whole
// `window` (waiting for the answer included) is given up on. A window of
// zero turns the check off.
struct LowSpeedLimit {
    std::uint32_t bytes_per_second = 1024;
    std::chrono::seconds window{30};
};
inline constexpr LowSpeedLimit default_low_speed_limit{};

enum class Proxy {
    FromEnvironment,  // HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY, either case (lower wins)
    Explicit,         // `proxy_url` for every scheme
    None,
};

struct Request {
    std::string url;
    Headers headers;
    std::string user_agent;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    Proxy proxy = Proxy::FromEnvironment;
    std::string proxy_url;
    std::optional<std::chrono::nanoseconds> timeout;  // bounds the whole call; none: no limit
    // Bounds each hop's connection phase: name resolution, TCP connect, proxy
    // tunnel and TLS handshake. An address that swallows the connection attempt
    // must not hold the calling thread for ever, whatever `timeout` says.
    std::chrono::milliseconds connect_timeout = default_connect_timeout;
    // Bounds a peer that has connected but sends its answer slowly, or not at
    // all, however long `timeout` is.
    LowSpeedLimit low_speed = default_low_speed_limit;
    // Redirects (301, 302, 303, 307, 308 with a Location) are followed up to
    // this many in a row; one more is an error. They may lead to https only,
    // or to http as well when allowed; any other scheme is an error. A 3xx
    // without a usable Location is the final response. Authorization and
    // Cookie headers are not sent on to another origin.
    int max_redirects = 10;
    bool allow_insecure_redirects = false;
};

struct ResponseHead {
    long status = 0;
    Headers headers;  // of the final response, in arrival order
    // First value of a header, name compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

// "request to <url> failed: <what curl or this client says>", the URL
// without user name and password.
struct Error {
    std::string message;
};

// Return false from either callback to stop the transfer; get() then returns
// the head it has with `completed` false and no error. An exception thrown by
// a callback never reaches libcurl: it stops the transfer, and get() returns an
// error with its text ("out of memory" for std::bad_alloc).
struct Handlers {
    std::function<bool(const ResponseHead&)> on_head;           // final response only
    std::function<bool(std::span<const char> chunk)> on_chunk;  // body, in order
};

struct Outcome {
    ResponseHead head;
    bool completed = true;
};

std::expected<Outcome, Error> get(const Request& request, const Handlers& handlers);

// Several requests at once, at most `in_flight` at a time, over connections
// that are kept and reused between them (one HTTP/2 connection carrying them
// all where the server offers it). Every handler is called on this thread.
// The results are in the order of `requests`; each is what get() would have
// returned for it.
std::vector<std::expected<Outcome, Error>> get_many(std::span<const Request> requests,
                                                    std::span<const Handlers> handlers, std::size_t in_flight);

// Convenience: the whole body in memory.
struct Response {
    ResponseHead head;
    std::string body;
};
std::expected<Response, Error> get_all(const Request& request);

// "404 Not Found", or "599 <unknown status code>".
std::string status_text(long status);

}  // namespace base::http
