// Reads 10,000 release manifests of about 1 KiB each from JSON text, as the
// checker does with an answer body, and prints the time per manifest.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "update/manifest.h"

namespace {

constexpr int manifest_count = 10'000;
constexpr int rounds = 5;

std::string make_manifest(int i)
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
           entry("linux-x86_64", "Tallyvox_amd64.AppImage.tar.gz") + "}}";
}

}  // namespace

int main()
{
    std::vector<std::string> texts;
    texts.reserve(manifest_count);
    std::size_t bytes = 0;
    for (int i = 0; i < manifest_count; ++i) {
        texts.push_back(make_manifest(i));
        bytes += texts.back().size();
    }

    std::vector<double> per_manifest_us;
    std::size_t accepted = 0;
    for (int round = 0; round < rounds; ++round) {
        accepted = 0;
        auto start = std::chrono::steady_clock::now();
        for (const auto& text : texts) {
            auto value = update::parse_manifest_body(text);
            if (value && update::read_release_manifest(*value))
                ++accepted;
        }
        std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
        per_manifest_us.push_back(spent.count() / manifest_count);
    }
    if (accepted != manifest_count) {
        std::fprintf(stderr, "only %zu of %d manifests were accepted\n", accepted, manifest_count);
        return 1;
    }
    std::sort(per_manifest_us.begin(), per_manifest_us.end());
    std::printf("manifests: %d, mean size %zu bytes\n", manifest_count, bytes / manifest_count);
    std::printf("time per manifest (JSON text to manifest): median %.2f us, best %.2f us over %d rounds\n",
                per_manifest_us[rounds / 2], per_manifest_us.front(), rounds);
}
