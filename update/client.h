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

struct ClientSettings {
    const UpdateSettings& settings;
    std::optional<std::chrono::nanoseconds> timeout;
    const std::optional<std::string>& proxy;
    bool no_proxy = false;
};

// The given headers, plus "Accept: <accept>" when they hold no Accept header.
Headers with_default_accept(const Headers& headers, std::string_view accept);

// A request for `url`; an explicit proxy that is not a URL is an HttpClientError.
Result<base::http::Request> client_request(std::string url, Headers headers, const ClientSettings& client);

}  // namespace update
