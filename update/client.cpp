/*
 * Turns the update settings into HTTP requests. client_settings reduces the settings and the
 * caller's options to a ClientSettings value, and client_request combines that value with a URL,
 * headers and the limits in force. transfer_url_allowed is a separate step that client_request
 * does not take itself, so a caller has to ask it first. The limits are one plain variable without
 * a lock, which is why they may be changed only before transfers start.
 */
#include "update/client.h"

#include <algorithm>

#include "base/ascii.h"

namespace update {

namespace {

TransferLimits limits_in_force = shipped_transfer_limits;

}  // namespace

const TransferLimits& transfer_limits()
{
    return limits_in_force;
}

void set_transfer_limits_for_tests(const TransferLimits& limits)
{
    limits_in_force = limits;
}

std::chrono::nanoseconds feed_time_limit(std::optional<std::chrono::nanoseconds> configured)
{
    // With the shipped deadline of 60 s, a configured 90 s gives 60 s, 10 s stays 10 s, and no
    // configured value gives 60 s.
    const std::chrono::nanoseconds deadline = transfer_limits().feed_deadline;
    return configured ? std::min(*configured, deadline) : deadline;
}

Headers with_default_accept(const Headers& headers, std::string_view accept)
{
    Headers result = headers;
    bool has_accept = std::ranges::any_of(
        result, [](const auto& header) { return base::equal_ignoring_case(header.first, "Accept"); });
    if (!has_accept)
        result.emplace_back("Accept", std::string(accept));
    return result;
}

ClientSettings client_settings(const UpdateSettings& settings, const RequestOptions& request,
                               CertificateCheck certificates)
{
    // Always clears both certificate flags whatever the settings say. Plain HTTP is not part of
    // this choice and follows the settings in either case.
    const bool configured = certificates == CertificateCheck::AsConfigured;
    return ClientSettings{
        .accept_invalid_certs = configured && settings.dangerous_accept_invalid_certs,
        .accept_invalid_hostnames = configured && settings.dangerous_accept_invalid_hostnames,
        .allow_plain_http = settings.dangerous_insecure_transport_protocol,
        .timeout = request.timeout,
        .proxy = request.proxy,
        .no_proxy = request.no_proxy,
    };
}

ClientSettings client_settings(const OfferedUpdate& update)
{
    return client_settings(update.settings, update.request, CertificateCheck::Always);
}

bool transfer_url_allowed(const base::Url& url, const ClientSettings& client)
{
    const std::string scheme = url.protocol();
    return scheme == "https:" || (scheme == "http:" && client.allow_plain_http);
}

Result<base::http::Request> client_request(std::string url, Headers headers, const ClientSettings& client)
{
    base::http::Request request{
        .url = std::move(url),
        .headers = std::move(headers),
        .user_agent = std::string(user_agent),
        .accept_invalid_certs = client.accept_invalid_certs,
        .accept_invalid_hostnames = client.accept_invalid_hostnames,
        .timeout = client.timeout,
        .low_speed = transfer_limits().low_speed,
        .max_redirects = max_redirects,
        // Only an updater that may speak plain HTTP anyway may be redirected to it.
        .allow_insecure_redirects = client.allow_plain_http,
    };
    // no_proxy wins over a configured proxy, whose address is then not even parsed, so a malformed
    // one causes no error here.
    if (client.no_proxy) {
        request.proxy = base::http::Proxy::None;
    } else if (client.proxy) {
        auto proxy = base::Url::parse(*client.proxy);
        if (!proxy)
            return std::unexpected(
                UpdateError{UpdateErrorKind::HttpClientError, "invalid proxy address: " + proxy.error().message});
        request.proxy = base::http::Proxy::Explicit;
        request.proxy_url = proxy->href();
    }
    return request;
}

}  // namespace update
