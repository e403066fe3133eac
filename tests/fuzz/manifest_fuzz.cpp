// The release manifest reader on any answer body: an error value or a manifest
// whose parts are consistent, never a crash.
#include <array>

#include "fuzz_input.h"
#include "update/manifest.h"
#include "update/rollout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto json = update::parse_manifest_body(body);
    if (!json)
        return 0;
    auto manifest = update::read_release_manifest(*json);
    if (!manifest) {
        FUZZ_CHECK(!manifest.error().empty());
        return 0;
    }
    // The version that would be shown must read back as the same version.
    auto again = base::Version::parse(manifest->version.to_string());
    FUZZ_CHECK(again && *again == manifest->version);
    FUZZ_CHECK(manifest->platforms.has_value() || manifest->flat.has_value());

    constexpr std::array kinds{config::PackagingKind::Deb, config::PackagingKind::Rpm, config::PackagingKind::AppImage,
                               config::PackagingKind::Unknown};
    for (auto kind : kinds) {
        auto entry = update::choose_platform_entry(*manifest, kind, std::nullopt);
        if (entry)
            FUZZ_CHECK(!entry->url.href().empty());
    }
    // A rollout's share is a share at any time, and the decision is one of three.
    if (manifest->rollout) {
        for (auto now : {std::chrono::system_clock::time_point{}, std::chrono::system_clock::now(),
                         std::chrono::system_clock::time_point::max()}) {
            const double share = update::rollout_share(*manifest->rollout, now);
            FUZZ_CHECK(share >= 0 && share <= 100);
        }
        const auto chosen = update::choose_offered_release(
            *manifest, {.machine_id = "0123456789abcdef0123456789abcdef", .app_identifier = "quillmoor.tallyvox"},
            std::chrono::system_clock::now());
        FUZZ_CHECK(chosen != update::OfferedRelease::Previous || manifest->previous.has_value());
    }
    if (manifest->previous) {
        auto previous_again = base::Version::parse(manifest->previous->version.to_string());
        FUZZ_CHECK(previous_again && *previous_again == manifest->previous->version);
        FUZZ_CHECK(manifest->previous->platforms.has_value() || manifest->previous->flat.has_value());
        (void)update::choose_platform_entry(*manifest->previous, config::PackagingKind::AppImage, std::nullopt);
    }
    if (manifest->platforms && !manifest->platforms->empty()) {
        const std::string& first = manifest->platforms->begin()->first;
        FUZZ_CHECK(update::choose_platform_entry(*manifest, config::PackagingKind::Unknown, first).has_value());
    }
    return 0;
}
