#include "update/rollout.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>

namespace update {
namespace {

constexpr double seconds_per_day = 86400;
// The positions come from 53 bits of the hash: as many as a double holds
// exactly, so that every position is below 100 and the shares are exact.
constexpr int position_bits = 53;

// The BLAKE2b key: the application identifier itself when its length is one
// that BLAKE2b takes as a key (ours, 18 bytes, is), else its unkeyed hash.
struct HashKey {
    std::array<unsigned char, crypto_generichash_KEYBYTES_MAX> bytes{};
    std::size_t size = 0;
};

HashKey hash_key(std::string_view app_identifier)
{
    HashKey key;
    const auto* text = reinterpret_cast<const unsigned char*>(app_identifier.data());
    if (app_identifier.size() >= crypto_generichash_KEYBYTES_MIN &&
        app_identifier.size() <= crypto_generichash_KEYBYTES_MAX) {
        std::copy(text, text + app_identifier.size(), key.bytes.begin());
        key.size = app_identifier.size();
    } else {
        key.size = crypto_generichash_KEYBYTES;
        crypto_generichash(key.bytes.data(), key.size, text, app_identifier.size(), nullptr, 0);
    }
    return key;
}

}  // namespace

double rollout_share(const Rollout& rollout, std::chrono::system_clock::time_point now)
{
    double share = rollout.percent.value_or(100);
    if (rollout.schedule) {
        // In seconds as doubles: a difference of the two time points could
        // leave the range of the clock's nanoseconds.
        using Seconds = std::chrono::duration<double>;
        const Seconds elapsed = std::chrono::duration_cast<Seconds>(now.time_since_epoch()) -
                                std::chrono::duration_cast<Seconds>(rollout.schedule->start.time_since_epoch());
        const double length = rollout.schedule->days * seconds_per_day;
        share = std::min(share, std::clamp(elapsed.count() / length, 0.0, 1.0) * 100);
    }
    return std::clamp(share, 0.0, 100.0);
}

double rollout_position(std::string_view machine_id, std::string_view app_identifier, const base::Version& version)
{
    static const bool ready = sodium_init() >= 0;
    (void)ready;  // the hash works without it, only slower

    std::string message(machine_id);
    // The id has a fixed length, so the version that follows cannot be
    // confused with part of it; the line feed keeps the text readable.
    message += '\n';
    message += version.to_string();

    std::array<unsigned char, crypto_generichash_BYTES> hash{};
    const HashKey key = hash_key(app_identifier);
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.bytes.data(), key.size);

    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | hash[static_cast<std::size_t>(i)];
    bits >>= 64 - position_bits;
    return std::ldexp(static_cast<double>(bits), -position_bits) * 100;
}

bool inside_rollout(const Rollout& rollout, const RolloutInstallation& installation, const base::Version& version,
                    std::chrono::system_clock::time_point now)
{
    const double share = rollout_share(rollout, now);
    if (share >= 100)
        return true;
    if (!installation.machine_id)
        return false;
    return rollout_position(*installation.machine_id, installation.app_identifier, version) < share;
}

OfferedRelease choose_offered_release(const ReleaseManifest& manifest, const RolloutInstallation& installation,
                                      std::chrono::system_clock::time_point now)
{
    if (!manifest.rollout || inside_rollout(*manifest.rollout, installation, manifest.version, now))
        return OfferedRelease::Release;
    return manifest.previous ? OfferedRelease::Previous : OfferedRelease::Nothing;
}

}  // namespace update
