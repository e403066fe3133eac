/*
 * Downloads a package into one memory buffer and hands it out only after its signature and its
 * binding to the offer have been checked. The two HTTP handlers share local state with the code
 * after the transfer: they cannot return an error themselves, so they note why they stopped and
 * return false, and the notes become the error once the transfer has ended. The size limit is
 * applied twice, to the announced length and to the bytes that really arrive.
 */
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

std::string too_large(std::string_view what)
{
    return std::string(what) + " is larger than the limit of " + std::to_string(max_package_bytes) +
           " bytes for a package";
}

}  // namespace

std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> value)
{
    if (!value)
        return std::nullopt;
    std::string_view text = *value;
    // A space passes this test but is still refused by the digit loop below, so "1 000" counts as
    // absent.
    for (char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return std::nullopt;
    // One sign only: "+42" gives 42, while "++42" fails at the second sign. A lone "+" leaves
    // nothing and counts as absent.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t number = 0;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the number cannot wrap. After 1844674407370955161 a digit 5
        // still fits and gives the largest 64-bit value; for a digit 6 the bound drops to
        // 1844674407370955160 and the value is refused.
        if (number > (max - digit) / 10)
            return std::nullopt;
        number = number * 10 + digit;
    }
    return number;
}

Result<std::vector<std::uint8_t>> download_package(const OfferedUpdate& update, DownloadChunkCallback on_chunk,
                                                   std::function<void()> on_download_finished)
{
    const ReleaseOffer& release = update.release;
    const ClientSettings client = client_settings(update);
    if (!transfer_url_allowed(release.download_url, client))
        return std::unexpected(UpdateError{UpdateErrorKind::HttpClientError,
                                           "the package URL must use https: " + release.download_url.href()});

    std::vector<std::uint8_t> package;
    std::optional<std::uint64_t> content_length;
    long refused_status = 0;
    std::optional<std::string> refused;  // why the body was not taken

    base::http::Handlers handlers{
        .on_head =
            [&](const base::http::ResponseHead& head) {
                // The body of an error answer is not wanted: it must not reach the buffer or the
                // progress callback.
                if (head.status < 200 || head.status > 299) {
                    refused_status = head.status;
                    return false;
                }
                content_length = parse_content_length(head.header("Content-Length"));
                if (content_length && *content_length > max_package_bytes) {
                    refused = too_large("the announced length " + std::to_string(*content_length));
                    return false;
                }
                if (content_length) {
                    try {
                        package.reserve(static_cast<std::size_t>(*content_length));
                    } catch (const std::bad_alloc&) {
                        // Growing as the bytes come is still correct, only slower.
                    }
                }
                return true;
            },
        .on_chunk =
            [&](std::span<const char> chunk) {
                // The buffer never holds more than the limit, so this subtraction cannot wrap. The
                // test comes before the progress callback, so a refused chunk is not reported as
                // progress.
                if (chunk.size() > max_package_bytes - package.size()) {
                    refused = too_large("the package");
                    return false;
                }
                if (on_chunk)
                    on_chunk(chunk.size(), content_length);
                // Grown by doubling, but never past the limit, so that the buffer
                // stays within the limit however long a body without a length is
                // (while it grows, the old buffer is held beside the new one).
                if (package.capacity() - package.size() < chunk.size()) {
                    // With 100 bytes held in a full buffer of 100, a chunk of 30 asks for max(130,
                    // 200) = 200. Capping at the limit still leaves room for the chunk, because
                    // the test above has shown that it fits.
                    std::size_t wanted = std::max(package.size() + chunk.size(), package.capacity() * 2);
                    package.reserve(std::min<std::size_t>(wanted, max_package_bytes));
                }
                auto bytes = std::as_bytes(chunk);
                package.insert(package.end(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               reinterpret_cast<const std::uint8_t*>(bytes.data() + bytes.size()));
                return true;
            },
    };

    auto request = client_request(release.download_url.href(),
                                  with_default_accept(update.request.headers, default_accept), client);
    if (!request)
        return std::unexpected(std::move(request.error()));
    auto outcome = base::http::get(*request, handlers);
    if (!outcome)
        return std::unexpected(UpdateError{UpdateErrorKind::HttpClientError, outcome.error().message});
    // Looked at before the status: a body refused for its size may come with a status of 200,
    // which would make a misleading status error.
    if (refused)
        return std::unexpected(UpdateError{UpdateErrorKind::HttpClientError,
                                           "request to " + release.download_url.href() + " failed: " + *refused});
    if (refused_status != 0 || !outcome->completed) {
        return std::unexpected(UpdateError{
            UpdateErrorKind::DownloadStatusError,
            "Download request failed with status: `" + base::http::status_text(outcome->head.status) + "`"});
    }

    // Reports that the bytes have arrived, not that the package is accepted: the checks below can
    // still fail after this call.
    if (on_download_finished)
        on_download_finished();
    if (auto verified = verify_package_signature(package, release.signature, update.settings.pubkey); !verified)
        return std::unexpected(std::move(verified.error()));
    // Only now is the trusted comment known to be ours.
    if (auto bound = check_signed_release(update); !bound)
        return std::unexpected(std::move(bound.error()));
    return package;
}

}  // namespace update
