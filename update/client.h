// What the feed request and the package download share about their HTTP
// client: the User-Agent, the certificate flags, the redirect rule, the time-out
// and the proxy choice. Each request still builds a fresh client from this.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "update/update.h"

namespace update {

inline constexpr int max_redirects = 10;

// The time limits of the update service's transfers. Every request (feed,
// block map, ranges, the whole package) gives up on a peer that sends slower
// than the low-speed limit for its whole window; the feed request also ends
// at its deadline, since a check that hangs would silently cost every start
// its update. The package download has no overall deadline: a large package
// on a slow but working link must still arrive.
struct TransferLimits {
    base::http::LowSpeedLimit low_speed = base::http::default_low_speed_limit;
    std::chrono::seconds feed_deadline{60};
};
inline constexpr TransferLimits shipped_transfer_limits{};

// The limits in force: the shipped ones, unless a test build has set others.
const TransferLimits& transfer_limits();
// For test builds only (the tests' own binaries, and the update module when the
// shell's test variant hands it limits through its request),
// so that a test of a stalled peer need not wait the shipped windows out.
// Call before any transfer starts.
void set_transfer_limits_for_tests(const TransferLimits& limits);

// The overall limit of a feed request: the configured time-out, capped by the
// feed deadline.
std::chrono::nanoseconds feed_time_limit(std::optional<std::chrono::nanoseconds> configured);

// Whether the settings' two certificate flags apply. The feed request follows
// them; the package download always verifies the server's certificate and
// host name, so that the flags, meant for a feed on a test server, can never
// make the shell fetch its package from an unverified server.
enum class CertificateCheck { AsConfigured, Always };

// What one transfer's client is made with, held by value: every request of
// the update service builds its settings with client_settings below.
struct ClientSettings {
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    // Whether plain HTTP may be spoken: for the URLs themselves
    // (transfer_url_allowed) and for the redirects that a request follows.
    bool allow_plain_http = false;
    std::optional<std::chrono::nanoseconds> timeout;
    std::optional<std::string> proxy;
    bool no_proxy = false;
};

// The client settings of a transfer made under `settings` with `request`.
ClientSettings client_settings(const UpdateSettings& settings, const RequestOptions& request,
                               CertificateCheck certificates);

// The client settings of an offer's downloads (block map, ranges, the whole
// package): the server's certificate and host name always verified.
ClientSettings client_settings(const OfferedUpdate& update);

// The rule for the URL a transfer starts at, the one its redirects are held
// to as well: https, or http only when the updater may speak plain HTTP anyway.
bool transfer_url_allowed(const base::Url& url, const ClientSettings& client);

// The given headers, plus "Accept: <accept>" when they hold no Accept header.
Headers with_default_accept(const Headers& headers, std::string_view accept);

// A request for `url`; an explicit proxy that is not a URL is an HttpClientError.
Result<base::http::Request> client_request(std::string url, Headers headers, const ClientSettings& client);

}  // namespace update
