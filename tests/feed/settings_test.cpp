/*
 * Parses JSON texts and hands them to update::read_update_settings, checking which are accepted,
 * what the result holds and the exact error text of those refused. A table drives one
 * parameterised test over single mistakes and accepted variants. Separate tests then look into the
 * returned settings: values and order, defaults, and an error passed on from the URL parser. The
 * cases share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "update/update.h"

namespace {

using nlohmann::json;

// One input and its outcome. The name ends up in the test's name, so it must be unique and made of
// letters, digits and underscores.
struct SettingsCase {
    const char* name;
    const char* text;
    const char* error;  // nullptr: accepted
};

// Both the camel-case and the kebab-case spelling of a flag are read, but giving both is a
// duplicate even when the values agree; the message names the camel-case one. An insecure endpoint
// is accepted only with its flag set to true: false is refused like an absent flag.
const SettingsCase settings_cases[] = {
    {"minimal", R"({"pubkey": "K"})", nullptr},
    {"https_endpoint", R"({"endpoints": ["https://example.com/latest.json"], "pubkey": "K"})", nullptr},
    {"pubkey_missing", R"({"endpoints": ["https://example.com/latest.json"]})", "missing field `pubkey`"},
    {"pubkey_null", R"({"pubkey": null})", "invalid type: null, expected a string"},
    {"pubkey_number", R"({"pubkey": 5})", "invalid type: integer `5`, expected a string"},
    {"http_endpoint", R"({"endpoints": ["http://example.com/latest.json"], "pubkey": "K"})",
     "The configured updater endpoint must use a secure protocol like `https`."},
    // Any scheme other than exactly "https" is refused, not only "http".
    {"wss_endpoint", R"({"endpoints": ["https://a.example/", "wss://example.com/"], "pubkey": "K"})",
     "The configured updater endpoint must use a secure protocol like `https`."},
    {"http_endpoint_allowed",
     R"({"endpoints": ["http://example.com/"], "pubkey": "K", "dangerousInsecureTransportProtocol": true})", nullptr},
    {"http_endpoint_allowed_kebab",
     R"({"endpoints": ["http://example.com/"], "pubkey": "K", "dangerous-insecure-transport-protocol": true})",
     nullptr},
    {"http_endpoint_explicitly_disallowed",
     R"({"endpoints": ["http://example.com/"], "pubkey": "K", "dangerousInsecureTransportProtocol": false})",
     "The configured updater endpoint must use a secure protocol like `https`."},
    {"both_spellings",
     R"({"pubkey": "K", "dangerousAcceptInvalidCerts": true, "dangerous-accept-invalid-certs": true})",
     "duplicate field `dangerousAcceptInvalidCerts`"},
    {"flag_not_boolean", R"({"pubkey": "K", "dangerous-accept-invalid-hostnames": "yes"})",
     "invalid type: string \"yes\", expected a boolean"},
    {"endpoints_not_array", R"({"pubkey": "K", "endpoints": "https://example.com/"})",
     "invalid type: string \"https://example.com/\", expected a sequence"},
    {"endpoint_not_string", R"({"pubkey": "K", "endpoints": [1]})", "invalid type: integer `1`, expected a string"},
    {"windows_not_object", R"({"pubkey": "K", "windows": []})", "invalid type: sequence, expected a map"},
    {"not_an_object", R"([])", "invalid type: sequence, expected a map"},
    {"unknown_keys_ignored", R"({"pubkey": "K", "active": true, "dialog": {"x": 1}})", nullptr},
};

class SettingsTable : public testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTable, reads_or_rejects_with_the_expected_text)
{
    const SettingsCase& c = GetParam();
    // json::parse throws on malformed text, so each row must be valid JSON; the table is about
    // wrong content, not wrong syntax.
    auto settings = update::read_update_settings(json::parse(c.text));
    if (c.error) {
        // Must stop the test here, since error() may not be called on a result that holds a value.
        ASSERT_FALSE(settings.has_value());
        EXPECT_EQ(settings.error(), c.error);
    } else {
        // The message is evaluated only when the check fails, so error() is not called on an
        // accepted result.
        EXPECT_TRUE(settings.has_value()) << settings.error();
    }
}

INSTANTIATE_TEST_SUITE_P(Feed, SettingsTable, testing::ValuesIn(settings_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, keeps_every_value_in_order)
{
    // One flag is in kebab case and one in camel case. The insecure transport flag is left out and
    // must stay false while the other two are true. The second address has a placeholder in its
    // query and must still parse as a URL.
    auto settings = update::read_update_settings(json::parse(R"({
        "endpoints": ["https://one.example/a.json", "https://two.example/b.json?v={{current_version}}"],
        "pubkey": "UFVCS0VZ",
        "windows": {"installMode": "passive"},
        "dangerous-accept-invalid-certs": true,
        "dangerousAcceptInvalidHostnames": true
    })"));
    ASSERT_TRUE(settings.has_value()) << settings.error();
    // Checked with ASSERT because the lines below index into the list.
    ASSERT_EQ(settings->endpoints.size(), 2u);
    EXPECT_EQ(settings->endpoints[0].href(), "https://one.example/a.json");
    EXPECT_EQ(settings->endpoints[1].hostname(), "two.example");
    EXPECT_EQ(settings->pubkey, "UFVCS0VZ");
    ASSERT_TRUE(settings->windows.has_value());
    // The windows object is kept as JSON, so its members are looked up by their original key.
    EXPECT_EQ((*settings->windows)["installMode"], "passive");
    EXPECT_FALSE(settings->dangerous_insecure_transport_protocol);
    EXPECT_TRUE(settings->dangerous_accept_invalid_certs);
    EXPECT_TRUE(settings->dangerous_accept_invalid_hostnames);
}

TEST(Settings, defaults_leave_every_danger_off)
{
    auto settings = update::read_update_settings(json::parse(R"({"pubkey": "K"})"));
    ASSERT_TRUE(settings.has_value());
    // Endpoints may be left out: that gives an empty list, not an error.
    EXPECT_TRUE(settings->endpoints.empty());
    EXPECT_FALSE(settings->windows.has_value());
    EXPECT_FALSE(settings->dangerous_insecure_transport_protocol);
    EXPECT_FALSE(settings->dangerous_accept_invalid_certs);
    EXPECT_FALSE(settings->dangerous_accept_invalid_hostnames);
}

TEST(Settings, an_endpoint_that_is_not_a_url_gives_the_url_parser_message)
{
    // The expected text comes from the parser itself, so this test keeps passing if the parser's
    // wording changes, but fails if the settings reader adds to it or replaces it.
    auto expected = base::Url::parse("not a url");
    ASSERT_FALSE(expected.has_value());
    auto settings = update::read_update_settings(json::parse(R"({"endpoints": ["not a url"], "pubkey": "K"})"));
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error(), expected.error().message);
}

}  // namespace
