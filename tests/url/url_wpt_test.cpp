// Runs every case of the web-platform-tests URL data set.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/url.h"
#include "tests/support/paths.h"

namespace {

nlohmann::json load_cases()
{
    // If the file cannot be opened the text stays empty, and json::parse throws on empty text, so
    // the test fails instead of passing with no cases.
    std::ifstream file(test_support::paths::url_test_data);
    std::stringstream text;
    text << file.rdbuf();
    return nlohmann::json::parse(text.str());
}

TEST(UrlConformance, every_case_of_the_web_platform_tests_data_passes)
{
    const nlohmann::json cases = load_cases();
    ASSERT_TRUE(cases.is_array());

    int total = 0, passed = 0;
    std::vector<std::string> failures;
    for (const auto& c : cases) {
        if (!c.is_object())
            continue;  // plain strings are comments
        ++total;
        const std::string input = c.at("input").get<std::string>();
        const bool expect_failure = c.value("failure", false);

        // Starts as an error, so a base that does not parse leaves the case failed without a
        // branch of its own.
        std::expected<base::Url, base::UrlError> parsed = std::unexpected(base::UrlError{});
        if (c.at("base").is_null()) {
            parsed = base::Url::parse(input);
        } else {
            // A base that does not parse makes the case fail, as the URL constructor throws.
            const auto base = base::Url::parse(c.at("base").get<std::string>());
            if (base)
                parsed = base::Url::parse(input, &*base);
        }

        // Collects every mismatch of the case; staying empty is what counts as a pass.
        std::ostringstream why;
        if (expect_failure) {
            if (parsed)
                why << "parsed as " << parsed->href() << " but must fail";
        } else if (!parsed) {
            why << "failed: " << parsed.error().message;
        } else {
            const base::Url& url = *parsed;
            const std::pair<const char*, std::string> fields[] = {
                {"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
                {"password", url.password()}, {"host", url.host()},         {"hostname", url.hostname()},
                {"port", url.port()},         {"pathname", url.pathname()}, {"search", url.search()},
                {"hash", url.hash()},         {"origin", url.origin()},
            };
            for (const auto& [name, actual] : fields) {
                // A case need not list every field, and one it leaves out is not checked.
                if (!c.contains(name))
                    continue;
                const std::string expected = c.at(name).get<std::string>();
                if (actual != expected)
                    why << name << " is \"" << actual << "\", expected \"" << expected << "\"; ";
            }
        }
        if (why.str().empty()) {
            ++passed;
        } else {
            // Dumping the input as JSON escapes control characters such as tabs and newlines,
            // which keeps them visible in the message.
            failures.push_back(nlohmann::json(input).dump() + " (base " + c.at("base").dump() + "): " + why.str());
        }
    }
    std::cout << "URL conformance: " << passed << " of " << total << " cases pass\n";
    // Reported after the loop and without ending the test, so the summary is printed first and one
    // run lists every failing case.
    for (const auto& f : failures)
        ADD_FAILURE() << f;
}

}  // namespace
