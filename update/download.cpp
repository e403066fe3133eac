#include "update/download.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>

#include "base/http.h"
#include "update/binding.h"
#include "update/client.h"
#include "update/minisign.h"

namespace update {
namespace {

constexpr std::string_view default_accept = "application/octet-stream";
// The buffer is reserved from the announced length so that it never grows by
// copying; beyond this a lying server could make us reserve what we lack.
constexpr std::uint64_t max_reserved_bytes = std::uint64_t{2} << 30;

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> value)
{
    if (!value) return std::nullopt;
    std::string_view text = *value;
    for (char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t number = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (number > (max - digit) / 10) return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

Result<std::vector<std::uint8_t>> download_package(const OfferedUpdate& update,
                                                   DownloadChunkCallback on_chunk,
                                                   std::function<void()> on_download_finished)
{
    std::vector<std::uint8_t> package;
    std::optional<std::uint64_t> content_length;
    long refused_status = 0;

    base::http::Handlers handlers{
        .on_head = [&](const base::http::ResponseHead& head) {
            if (head.status < 200 || head.status > 299) {
                refused_status = head.status;
                return false;
            }
            content_length = parse_content_length(head.header("Content-Length"));
            if (content_length) {
                try {
                    package.reserve(std::min(*content_length, max_reserved_bytes));
                } catch (const std::bad_alloc&) {
                    // Growing as the bytes come is still correct, only slower.
                }
            }
            return true;
        },
        .on_chunk = [&](std::span<const char> chunk) {
            if (on_chunk) on_chunk(chunk.size(), content_length);
            auto bytes = std::as_bytes(chunk);
            package.insert(package.end(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                           reinterpret_cast<const std::uint8_t*>(bytes.data() + bytes.size()));
            return true;
        },
    };

    auto request = client_request(update.download_url.href(), with_default_accept(update.headers, default_accept),
                                  {
                                      .settings = update.settings,
                                      .timeout = update.timeout,
                                      .proxy = update.proxy,
                                      .no_proxy = update.no_proxy,
                                  });
    if (!request) return std::unexpected(std::move(request.error()));
    auto outcome = base::http::get(*request, handlers);
    if (!outcome) return std::unexpected(UpdateError{UpdateErrorKind::HttpClientError, outcome.error().message});
    if (refused_status != 0 || !outcome->completed) {
        return std::unexpected(UpdateError{
            UpdateErrorKind::DownloadStatusError,
            "Download request failed with status: `" + base::http::status_text(outcome->head.status) + "`"});
    }

    if (on_download_finished) on_download_finished();
    if (auto verified = verify_package_signature(package, update.signature, update.settings.pubkey); !verified)
        return std::unexpected(std::move(verified.error()));
    // Only now is the trusted comment known to be ours.
    if (auto bound = check_signed_release(update); !bound)
        return std::unexpected(std::move(bound.error()));
    return package;
}

}  // namespace update
