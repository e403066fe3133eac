// The bridge's pure decisions: the key, the envelope, admission and replies.
#include "platform_core/bridge_rules.h"

#include <gtest/gtest.h>

#include <set>

#include "config/acl.h"

namespace {

using Json = nlohmann::json;
using platform::bridge::Decision;
using platform::bridge::Request;

constexpr const char* local_page = "tallyvox://localhost/";
// A loopback http page, which the ACL refuses even in the main window; the cases use it as the
// remote page.
constexpr const char* server_page = "http://127.0.0.1:43111/?token=0f7c9d2e-5b1a-4c3d-9e8f-1a2b3c4d5e6f";

// The tables are built on the first call and shared from then on, through a const reference, so no
// case can change what a later one sees.
const config::Acl& acl()
{
    static const config::Acl tables = config::make_acl();
    return tables;
}

// Args left out become a null Json, the value decode_request gives for a missing member, so such a
// case looks like a request that sent none.
Request request(Json command, Json args = Json())
{
    return {.command = std::move(command), .args = std::move(args)};
}

TEST(BridgeKey, is_64_hex_digits_from_the_random_source_and_new_each_time)
{
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto key = platform::bridge::make_key();
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(key->size(), 64u);
        EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(*key);
    }
    // A set drops duplicates, so a repeated key would leave seven entries or fewer.
    EXPECT_EQ(seen.size(), 8u);
}

// The near misses are one character short, one too long, and equal in length but different in the
// last place, so comparing a common prefix alone would be caught.
TEST(BridgeKey, matches_only_the_whole_key)
{
    using platform::bridge::key_matches;
    const std::string key(64, 'a');
    EXPECT_TRUE(key_matches(key, key));
    EXPECT_FALSE(key_matches(key, std::string(63, 'a')));
    EXPECT_FALSE(key_matches(key, key + "a"));
    EXPECT_FALSE(key_matches(key, std::string(63, 'a') + "b"));
    EXPECT_FALSE(key_matches(key, ""));
    // No key made means nothing matches, not even an empty one.
    EXPECT_FALSE(key_matches("", ""));
}

TEST(BridgeDecode, takes_an_object_with_any_members)
{
    auto decoded = platform::bridge::decode_request(R"({"cmd":"plugin:app|name","args":{"a":1}})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->command, "plugin:app|name");
    EXPECT_EQ(decoded->args, Json({{"a", 1}}));

    // An object without members still decodes, with both members null; it is decide that refuses
    // the missing command.
    auto bare = platform::bridge::decode_request("{}");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->command.is_null());
    EXPECT_TRUE(bare->args.is_null());
}

TEST(BridgeDecode, rejects_what_is_no_request_with_a_reason)
{
    // Three kinds of bad payload: text that is not whole JSON, such as "" and "{"; JSON that is
    // not an object, such as 42 and null; and strings without valid Unicode, through a lone
    // surrogate escape or a raw 0xFF byte.
    for (const char* payload : {"", "42", "\"text\"", "[]", "null", "{", R"({"cmd":"\ud800"})", "{\"cmd\":\"\xff\"}"}) {
        auto decoded = platform::bridge::decode_request(payload);
        ASSERT_FALSE(decoded) << payload;
        // Comparing the prefix alone leaves the wording of the reason free to change.
        EXPECT_TRUE(decoded.error().message.starts_with("invalid request: ")) << payload;
    }
}

// A row sets either error or both service and name, and leaves the rest null. The loop picks its
// branch by error, so a row with neither would be compared against a null pointer.
struct DecideCase {
    const char* what;
    Json command;
    Json args;
    const char* window;
    const char* page;
    const char* error;    // refused with this text, or
    const char* service;  // dispatched to this service
    const char* name;     // and command
};

TEST(BridgeDecide, answers_as_the_request_handling_rules_say)
{
    // The rows also fix the order of the checks: a command that is no string is refused as such
    // even from the server page, then admission is decided, and args come last. An application
    // command gets "not found" from local content in either window, but the ACL refusal from the
    // server page.
    const DecideCase cases[] = {
        {"granted, local, main", "plugin:dialog|message", Json(), "main", local_page, nullptr, "dialog", "message"},
        {"granted, local, other window", "plugin:dialog|message", Json(), "other", local_page,
         "Command plugin:dialog|message not allowed by ACL", nullptr, nullptr},
        {"granted, the server's page", "plugin:process|restart", Json(), "main", server_page,
         "Command plugin:process|restart not allowed by ACL", nullptr, nullptr},
        {"not granted: log", "plugin:log|log", Json(), "main", local_page, "Command plugin:log|log not allowed by ACL",
         nullptr, nullptr},
        {"not granted: window close", "plugin:window|close", Json(), "main", local_page,
         "Command plugin:window|close not allowed by ACL", nullptr, nullptr},
        // Admitted although no service answers it: that is the dispatcher's "plugin tray not found".
        {"granted tray", "plugin:tray|new", Json(), "main", local_page, nullptr, "tray", "new"},
        {"application command, local", "greet", Json(), "main", local_page, "Command greet not found", nullptr,
         nullptr},
        {"application command, local, other window", "greet", Json(), "other", local_page, "Command greet not found",
         nullptr, nullptr},
        {"application command, remote", "greet", Json(), "main", server_page, "Command greet not allowed by ACL",
         nullptr, nullptr},
        // The development front end is never local content.
        {"dev address", "plugin:app|version", Json(), "main", "http://localhost:41777/",
         "Command plugin:app|version not allowed by ACL", nullptr, nullptr},
        {"other host on our scheme", "plugin:app|version", Json(), "main", "tallyvox://evil/",
         "Command plugin:app|version not allowed by ACL", nullptr, nullptr},
        {"no page yet", "plugin:app|version", Json(), "main", "", "Command plugin:app|version not allowed by ACL",
         nullptr, nullptr},
        {"label is case-sensitive", "plugin:app|version", Json(), "Main", local_page,
         "Command plugin:app|version not allowed by ACL", nullptr, nullptr},
        {"key with a different case", "plugin:App|version", Json(), "main", local_page,
         "Command plugin:App|version not allowed by ACL", nullptr, nullptr},
        {"prefix only", "plugin:", Json(), "main", local_page, "Command plugin: not allowed by ACL", nullptr, nullptr},
        {"no bar", "plugin:app", Json(), "main", local_page, "Command plugin:app not allowed by ACL", nullptr, nullptr},
        {"empty command", "", Json(), "main", local_page, "Command  not found", nullptr, nullptr},
        {"command a number", 42, Json(), "main", local_page,
         "invalid command: expected a command key such as \"plugin:app|version\"", nullptr, nullptr},
        {"command missing", Json(), Json(), "main", local_page,
         "invalid command: expected a command key such as \"plugin:app|version\"", nullptr, nullptr},
        {"command an object", Json::object(), Json(), "main", server_page,
         "invalid command: expected a command key such as \"plugin:app|version\"", nullptr, nullptr},
        {"args an array", "plugin:path|join", Json::array(), "main", local_page,
         "invalid args for command `plugin:path|join`: expected an object", nullptr, nullptr},
        {"args a string", "plugin:path|join", "x", "main", local_page,
         "invalid args for command `plugin:path|join`: expected an object", nullptr, nullptr},
        // Refused before its args are looked at.
        {"args bad, not admitted", "plugin:path|join", "x", "other", local_page,
         "Command plugin:path|join not allowed by ACL", nullptr, nullptr},
        {"args object", "plugin:path|join", Json::object(), "main", local_page, nullptr, "path", "join"},
    };
    std::mutex lock;
    for (const auto& c : cases) {
        const Decision d =
            platform::bridge::decide(acl(), request(c.command, c.args), c.window, c.window, c.page, &lock);
        if (c.error) {
            EXPECT_EQ(d.kind, Decision::Kind::Refuse) << c.what;
            EXPECT_EQ(d.error, c.error) << c.what;
        } else {
            // A dispatched key is split at the colon and the bar: plugin:dialog|message gives
            // service dialog and command message.
            EXPECT_EQ(d.kind, Decision::Kind::Dispatch) << c.what << ": " << d.error;
            EXPECT_EQ(d.service, c.service) << c.what;
            EXPECT_EQ(d.command, c.name) << c.what;
        }
    }
}

TEST(BridgeDecide, admits_every_granted_key_for_local_content_in_main_only)
{
    // The keys come from the tables themselves, so a new grant is covered without a new row.
    // Between the two calls the page alone changes.
    for (const auto& [key, entries] : acl().allowed_commands) {
        EXPECT_EQ(platform::bridge::decide(acl(), request(key), "main", "main", local_page).kind,
                  Decision::Kind::Dispatch)
            << key;
        EXPECT_EQ(platform::bridge::decide(acl(), request(key), "main", "main", server_page).error,
                  "Command " + key + " not allowed by ACL");
    }
}

TEST(BridgeReply, carries_a_value_or_an_error_text)
{
    using platform::bridge::encode_reply;
    EXPECT_EQ(encode_reply(Json("0.2.5")), R"({"ok":"0.2.5"})");
    // A null value still gives the "ok" member, so the page can tell a command without a result
    // from a failure.
    EXPECT_EQ(encode_reply(Json()), R"({"ok":null})");
    EXPECT_EQ(encode_reply(std::unexpected(std::string("plugin tray not found"))),
              R"({"error":"plugin tray not found"})");
    // A path that is not UTF-8 is replaced, not thrown over.
    EXPECT_EQ(Json::parse(encode_reply(Json("a\xff"
                                            "b")))["ok"],
              "a\xEF\xBF\xBD"
              "b");
    // 0xC0 opens a UTF-8 sequence that does not continue here, so it becomes U+FFFD, the bytes EF
    // BF BD. Parsing the reply back shows that it stayed valid JSON.
    EXPECT_EQ(Json::parse(encode_reply(std::unexpected(std::string("bad \xc0"))))["error"], "bad \xEF\xBF\xBD");
}

// The script is checked as source text and not run, so a change in the spelling of these lines
// fails the test even if the script behaves the same.
TEST(BridgeScript, holds_the_key_in_a_closure_and_defines_a_frozen_shell)
{
    const std::string key(64, 'f');
    const std::string script = platform::bridge::injected_script(key);
    EXPECT_NE(script.find("const key = \"" + key + "\""), std::string::npos);
    EXPECT_NE(script.find("Object.freeze"), std::string::npos);
    // This must be the name pages post to as window.webkit.messageHandlers.tallyvox, or calls
    // would have no receiver.
    EXPECT_NE(script.find("handlers[\"tallyvox\"]"), std::string::npos);
    // Text that would end the string literal stays inside it.
    const std::string hostile = platform::bridge::injected_script("\"; alert(1); \"");
    // Both quotes of the input come out as backslash and quote, so the literal ends at the
    // script's own closing quote.
    EXPECT_NE(hostile.find(R"(const key = "\"; alert(1); \"";)"), std::string::npos);
}

}  // namespace
