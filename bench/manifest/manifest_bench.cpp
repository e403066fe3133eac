// Reads 10,000 release manifests of about 1 KiB each from JSON text, as the
// checker does with an answer body, and prints the time per manifest and per
// KiB; then the same with a staged rollout ("rollout" and a "previous"
// release, about 2 KiB), the two sets read in alternate rounds so that both
// see the same machine load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "update/manifest.h"
#include "update/rollout.h"

namespace {

// The number of texts in each set, and the divisor that turns a round's time into a time per
// manifest.
constexpr int manifest_count = 10'000;
constexpr int rounds = 5;

// Builds one manifest text that varies with i. For i = 123 the version is v0.23.4, the day is 10 +
// 123 % 18 = 25 and a staged percent is 22. The day stays within 10 to 27, so it has two digits
// and exists in May. A staged text nests the plain manifest of i + 1 as "previous"; the nested
// call leaves staged false, which ends the recursion at one level.
std::string make_manifest(int i, bool staged = false)
{
    auto entry = [i](const char* key, const char* file) {
        return std::string("\"") + key + "\": {\"url\": \"https://releases.tallyvox.example/tallyvox-releases/" +
               std::to_string(i) + "/" + file + "\", \"signature\": \"dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBm" +
               "cm9tIHRhbGx5dm94IHNlY3JldCBrZXkKUlVRZjZMUkNHQTlpNTNtbFlI" + std::to_string(i % 97) + "==\"}";
    };
    return "{\"version\": \"v0." + std::to_string(i % 50) + "." + std::to_string(i % 7) +
           "\", \"notes\": \"Faster transcription of long recordings, fewer dropped words, and a fix for the "
           "microphone picker on some desktops. The settings page now remembers the chosen model and language between starts. Build " +
           std::to_string(i) +
           ".\", "
           "\"pub_date\": \"2024-05-" +
           std::to_string(10 + i % 18) +
           "T12:00:00.5+02:00\", "
           "\"platforms\": {" +
           entry("linux-x86_64-appimage", "Tallyvox_amd64.AppImage.tar.gz") + ", " +
           entry("linux-x86_64-deb", "tallyvox_amd64.deb") + ", " +
           entry("linux-x86_64", "Tallyvox_amd64.AppImage.tar.gz") + "}" +
           (staged ? ", \"rollout\": {\"percent\": " + std::to_string(i % 101) +
                         ", \"start\": \"2027-01-04T09:00:00Z\", \"days\": 7}, \"previous\": " +
                         make_manifest(i + 1).substr(0, make_manifest(i + 1).size() - 1) + "}"
                   : std::string()) +
           "}";
}

// One group of texts with its measurements. bytes is the summed length of texts, kept for the mean
// size, and per_manifest_us gains one entry per round.
struct Set {
    const char* name;
    std::vector<std::string> texts;
    std::size_t bytes = 0;
    std::vector<double> per_manifest_us;
};

}  // namespace

// Builds both sets first, so that text generation is not timed, then runs the parsing rounds, the
// rollout decisions and the report. Timings are collected per round and sorted only at the end.
int main()
{
    // The order matters: the index is the staged flag in the loop below, and the decision
    // benchmark takes its manifests from sets[1].
    Set sets[] = {{.name = "plain"}, {.name = "with rollout and previous"}};
    for (int i = 0; i < manifest_count; ++i)
        for (int staged = 0; staged < 2; ++staged) {
            sets[staged].texts.push_back(make_manifest(i, staged == 1));
            sets[staged].bytes += sets[staged].texts.back().size();
        }

    for (int round = 0; round < rounds; ++round) {
        for (Set& set : sets) {
            std::size_t accepted = 0;
            auto start = std::chrono::steady_clock::now();
            for (const auto& text : set.texts) {
                auto value = update::parse_manifest_body(text);
                if (value && update::read_release_manifest(*value))
                    ++accepted;
            }
            std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
            // A refused text would make the average cover something other than reading a full
            // manifest, so a single refusal ends the run without figures.
            if (accepted != manifest_count) {
                std::fprintf(stderr, "%s: only %zu of %d manifests were accepted\n", set.name, accepted,
                             manifest_count);
                return 1;
            }
            set.per_manifest_us.push_back(spent.count() / manifest_count);
        }
    }
    // What a check adds for a manifest with a rollout: the decision itself
    // (the machine id's read is not part of it), for as many made-up machines.
    std::vector<update::ReleaseManifest> staged;
    // The dereferences rely on the rounds above: each of these texts was accepted there, or main
    // has already returned.
    for (const auto& text : sets[1].texts)
        staged.push_back(*update::read_release_manifest(*update::parse_manifest_body(text)));
    std::vector<double> per_decision_us;
    // Halfway through the manifests' schedule (2027-01-04T09:00:00Z, 7 days).
    const auto now = std::chrono::sys_seconds(std::chrono::seconds(1'799'053'200)) + std::chrono::hours(84);
    // Summed over all rounds and divided by rounds when printed. The ids and the time are the same
    // in each round, so the division gives the count of one round.
    std::size_t inside = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < manifest_count; ++i) {
            char id[33];
            // The product is unsigned and wraps modulo 2^32. The factor is odd, so different i
            // give different ids: i = 1 gives 9e3779b1 after 24 zeros. The 32 digits and the
            // terminator fill id exactly. This formatting is timed together with the decision.
            std::snprintf(id, sizeof id, "%032x", i * 2654435761u);
            if (update::choose_offered_release(staged[static_cast<std::size_t>(i)],
                                               {.machine_id = std::string(id), .app_identifier = "quillmoor.tallyvox"},
                                               now) == update::OfferedRelease::Release)
                ++inside;
        }
        std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
        per_decision_us.push_back(spent.count() / manifest_count);
    }
    std::sort(per_decision_us.begin(), per_decision_us.end());

    for (Set& set : sets) {
        std::sort(set.per_manifest_us.begin(), set.per_manifest_us.end());
        // Mean size of one text in KiB. With a mean of 2048 bytes, a median of 10 us is reported
        // as 5 us per KiB.
        const double kib = static_cast<double>(set.bytes) / manifest_count / 1024;
        // The vector is sorted by now, so index 5 / 2 = 2 is the middle of the five rounds and
        // front() is the best one.
        const double median = set.per_manifest_us[rounds / 2];
        std::printf("%s: %d manifests, mean size %zu bytes\n", set.name, manifest_count, set.bytes / manifest_count);
        std::printf(
            "  time per manifest (JSON text to manifest): median %.2f us, best %.2f us over %d rounds; "
            "median %.2f us per KiB\n",
            median, set.per_manifest_us.front(), rounds, median / kib);
    }
    std::printf("rollout decision: median %.3f us per check over %d rounds (%zu of %d inside)\n",
                per_decision_us[rounds / 2], rounds, inside / rounds, manifest_count);
}
