#include "update/checker.h"

#include "base/http.h"
#include "update/client.h"
#include "update/download.h"
#include "update/placeholders.h"

namespace update {
namespace {

UpdateError error(UpdateErrorKind kind, std::string message)
{
    return UpdateError{kind, std::move(message)};
}

OfferedUpdate make_offer(const UpdateChecker& checker, const nlohmann::json& raw, ReleaseManifest&& manifest,
                         PlatformEntry&& entry)
{
    OfferedUpdate offer{
        .release =
            {
                .version = manifest.version.to_string(),
                .current_version = checker.current_version.to_string(),
                .pub_date = std::move(manifest.pub_date),
                .notes = std::move(manifest.notes),
                .download_url = std::move(entry.url),
                .signature = std::move(entry.signature),
                .blockmap_url = std::move(entry.blockmap),
                .raw_json = raw,
                .target = checker.target,
            },
        .installation = checker.installation,
        .settings = checker.settings,
        .request = checker.request,
    };
    // The time-out is the feed request's: the package download has no
    // overall deadline (see TransferLimits).
    offer.request.timeout.reset();
    return offer;
}

// What one endpoint answered. `status` is 0 when no answer head arrived;
// `failure` is set when the request failed or the body could not be taken.
struct FeedAnswer {
    long status = 0;
    std::string body;
    std::optional<std::string> failure;
};

std::string too_large()
{
    return "the answer is larger than the limit of " + std::to_string(max_feed_body_bytes) +
           " bytes for a release feed";
}

// Only a successful answer's body is read, and only up to the feed's limit: an
// answer outside 200-299 ends the transfer at its head, so neither a body that
// never ends nor one that breaks off can stall the check or change its outcome.
FeedAnswer fetch_feed(const base::http::Request& request)
{
    FeedAnswer answer;
    base::http::Handlers handlers{
        .on_head =
            [&](const base::http::ResponseHead& head) {
                answer.status = head.status;
                if (head.status < 200 || head.status > 299 || head.status == 204)
                    return false;
                if (auto announced = parse_content_length(head.header("Content-Length"));
                    announced && *announced > max_feed_body_bytes) {
                    answer.failure = too_large();
                    return false;
                }
                return true;
            },
        .on_chunk =
            [&](std::span<const char> chunk) {
                if (chunk.size() > max_feed_body_bytes - answer.body.size()) {
                    answer.failure = too_large();
                    return false;
                }
                answer.body.append(chunk.data(), chunk.size());
                return true;
            },
    };
    auto outcome = base::http::get(request, handlers);
    if (!outcome) {
        answer.failure = std::move(outcome.error().message);
    } else if (answer.failure) {
        *answer.failure = "request to " + request.url + " failed: " + *answer.failure;
    }
    return answer;
}

}  // namespace

Result<UpdateChecker> build_update_checker(const UpdateSettings& settings, CheckerInputs inputs)
{
    if (settings.endpoints.empty())
        return std::unexpected(
            error(UpdateErrorKind::NoEndpointsConfigured, "Updater does not have any endpoints set."));
    if (!inputs.executable_path)
        return std::unexpected(UpdateError::io("starting executable path", inputs.executable_path_errno));

    if (inputs.installation.path.empty())
        inputs.installation.path = *inputs.executable_path;
    std::string target = inputs.target.value_or(std::string(checker_target));
    return UpdateChecker{
        .settings = settings,
        .current_version = std::move(inputs.current_version),
        .target = std::move(target),
        .target_override = std::move(inputs.target),
        .request = std::move(inputs.request),
        .version_comparator = std::move(inputs.version_comparator),
        .executable_path = std::move(*inputs.executable_path),
        .installation = std::move(inputs.installation),
        .app_identifier = std::move(inputs.app_identifier),
        .machine_id = std::move(inputs.machine_id),
        .clock = std::move(inputs.clock),
    };
}

// A comparator replaces the version order altogether, so it may also accept an equal or older
// release. Without one, 1.4.0 offered to 1.4.0 is not newer.
bool is_newer(const UpdateChecker& checker, const ReleaseManifest& release)
{
    if (checker.version_comparator)
        return checker.version_comparator(checker.current_version, release);
    return release.version > checker.current_version;
}

Result<std::optional<OfferedUpdate>> check(const UpdateChecker& checker)
{
    const Headers headers = with_default_accept(checker.request.headers, "application/json");
    ClientSettings client = client_settings(checker.settings, checker.request, CertificateCheck::AsConfigured);
    client.timeout = feed_time_limit(client.timeout);
    const std::string current_version = checker.current_version.to_string();
    const PlaceholderValues placeholders{
        .current_version = current_version,
        .target = checker.target,
        .arch = checker.arch,
        .bundle_type = config::bundle_type(checker.installation.kind),
    };

    std::optional<std::pair<nlohmann::json, ReleaseManifest>> found;
    std::optional<UpdateError> recorded;
    for (const base::Url& endpoint : checker.settings.endpoints) {
        auto url = base::Url::parse(replace_placeholders(endpoint.href(), placeholders));
        if (!url)
            return std::unexpected(error(UpdateErrorKind::InvalidEndpointUrl, std::move(url.error().message)));

        auto request = client_request(url->href(), headers, client);
        if (!request)
            return std::unexpected(std::move(request.error()));
        auto answer = fetch_feed(*request);
        if (answer.failure && answer.status == 0) {
            // No answer at all: name resolution, connection, TLS.
            recorded = error(UpdateErrorKind::HttpClientError, std::move(*answer.failure));
            continue;
        }
        long status = answer.status;
        if (status < 200 || status > 299)
            continue;
        if (status == 204)
            return std::nullopt;
        // A successful answer whose body did not arrive whole cannot be read as
        // JSON, which ends the check as a body that is not JSON would.
        if (answer.failure)
            return std::unexpected(error(UpdateErrorKind::HttpClientError, std::move(*answer.failure)));

        auto json = parse_manifest_body(answer.body);
        if (!json)
            return std::unexpected(error(UpdateErrorKind::HttpClientError, std::move(json.error())));
        auto manifest = read_release_manifest(*json);
        if (!manifest) {
            recorded = error(UpdateErrorKind::InvalidManifest, std::move(manifest.error()));
            continue;
        }
        found.emplace(std::move(json->value), std::move(*manifest));
        recorded.reset();
        break;
    }
    if (recorded)
        return std::unexpected(std::move(*recorded));
    if (!found)
        return std::unexpected(
            error(UpdateErrorKind::NoReleaseFound, "Could not fetch a valid release JSON from the remote"));

    auto& [raw, manifest] = *found;
    if (manifest.rollout) {
        // The machine id is read only here: a manifest without a rollout
        // leaves the check as it always was.
        const RolloutInstallation installation{
            .machine_id = checker.machine_id ? checker.machine_id() : std::nullopt,
            .app_identifier = checker.app_identifier,
        };
        const auto now = checker.clock ? checker.clock() : std::chrono::system_clock::now();
        switch (choose_offered_release(manifest, installation, now)) {
        case OfferedRelease::Release: break;
        case OfferedRelease::Nothing: return std::nullopt;
        case OfferedRelease::Previous: {
            // From here on the previous release is judged as the top-level
            // one would be: newer, an entry for this platform, and at the
            // download its signature and binding.
            ReleaseManifest older;
            static_cast<Release&>(older) = std::move(*manifest.previous);
            manifest = std::move(older);
            break;
        }
        }
    }
    bool newer = is_newer(checker, manifest);
    // An answer without an entry for this installation is a broken feed, and
    // is reported as such even when there is nothing newer to install.
    auto entry = choose_platform_entry(manifest, checker.installation.kind, checker.target_override);
    if (!entry)
        return std::unexpected(std::move(entry.error()));
    if (!newer)
        return std::nullopt;
    return make_offer(checker, raw, std::move(manifest), std::move(*entry));
}

}  // namespace update
