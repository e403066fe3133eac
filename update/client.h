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

// Whether the settings' two certificate flags apply. The feed request follows
// them; the package download always verifies the server's certificate and
// host name, so that the flags, meant for a feed on a test server, can never
// make the shell fetch its package from an unverified server.
enum class CertificateCheck { AsConfigured, Always };

struct ClientSettings {
    const UpdateSettings& settings;
    CertificateCheck certificates = CertificateCheck::AsConfigured;
    std::optional<std::chrono::nanoseconds> timeout;
    const std::optional<std::string>& proxy;
    bool no_proxy = false;
};

// The given headers, plus "Accept: <accept>" when they hold no Accept header.
Headers with_default_accept(const Headers& headers, std::string_view accept);

// A request for `url`; an explicit proxy that is not a URL is an HttpClientError.
Result<base::http::Request> client_request(std::string url, Headers headers, const ClientSettings& client);

}  // namespace update
