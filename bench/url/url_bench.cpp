// Time per URL over the web-platform-tests data set: every input with its base, parsed
// in rounds; prints the median round's time divided by the number of inputs.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/url.h"

namespace {

// With an odd number of rounds, index 201 / 2 = 100 is the exact middle after sorting.
constexpr int rounds = 201;
// Several passes per round keep the two clock readings small against the parsing they enclose.
constexpr int passes_per_round = 20;

// One case ready for timing. base is empty where the data set gives null, and the input is then
// parsed without one.
struct Input {
    std::string text;
    std::optional<base::Url> base;
};

}  // namespace

// Reads and prepares the cases before any clock starts, so the rounds time only Url::parse. Inputs
// that fail to parse are timed as well and are left out only of the parsed count.
int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : TALLYVOX_URL_TEST_DATA;
    std::ifstream file(path);
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    std::stringstream text;
    text << file.rdbuf();
    const auto cases = nlohmann::json::parse(text.str());

    // Bases are parsed once up front, as a caller holding a base URL would.
    std::vector<Input> inputs;
    for (const auto& c : cases) {
        // The data set mixes plain strings, used as remarks, with its test objects.
        if (!c.is_object())
            continue;
        Input in{c.at("input").get<std::string>(), std::nullopt};
        if (!c.at("base").is_null()) {
            auto base = base::Url::parse(c.at("base").get<std::string>());
            // Without a usable base the input cannot be resolved, so the case is dropped and does
            // not count in inputs.size().
            if (!base)
                continue;
            in.base = std::move(*base);
        }
        inputs.push_back(std::move(in));
    }

    // Counts successes over all 201 * 20 = 4020 passes. Each pass parses the same inputs, so
    // dividing by 4020 gives the count of one pass.
    std::size_t ok = 0;
    std::vector<double> per_url_ns;
    per_url_ns.reserve(rounds);
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int pass = 0; pass < passes_per_round; ++pass)
            for (const auto& in : inputs)
                ok += base::Url::parse(in.text, in.base ? &*in.base : nullptr).has_value();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // With 600 inputs a round makes 12,000 parses; 6 ms for them is stored as 500 ns and
        // printed as 0.500 us.
        per_url_ns.push_back(std::chrono::duration<double, std::nano>(elapsed).count() /
                             (static_cast<double>(inputs.size()) * passes_per_round));
    }
    std::sort(per_url_ns.begin(), per_url_ns.end());
    std::printf("URLs per pass: %zu (%zu parsed)\n", inputs.size(),
                ok / (static_cast<std::size_t>(rounds) * passes_per_round));
    std::printf("median time per URL: %.3f us (min %.3f us, max %.3f us, %d rounds)\n",
                per_url_ns[per_url_ns.size() / 2] / 1000.0, per_url_ns.front() / 1000.0, per_url_ns.back() / 1000.0,
                rounds);
    return 0;
}
