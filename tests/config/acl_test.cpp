// The permission tables, the admission query, label globs and origin classification.
#include "config/acl.h"

#include <gtest/gtest.h>

namespace {

using config::Origin;

// Checks which callers may run which command keys, and the two parts that decision rests on: label
// patterns and the local or remote origin of a page. Tests of the built tables share one const
// Acl, made on first use and kept for the whole run; the test that edits tables makes its own. The
// later tests feed rows straight to the glob matcher and to classify_origin, whose result has the
// same Origin type that admit takes.
const config::Acl& acl()
{
    static const config::Acl tables = config::make_acl();
    return tables;
}

// Only the presence of admit's result counts here. A test that cares which entries matched has to
// call admit itself.
bool admitted(std::string_view key, std::string_view window, std::string_view webview, const Origin& origin)
{
    return config::admit(acl(), key, window, webview, origin).has_value();
}

// Pins the whole grant, so adding or removing a key means updating the total here and the
// per-service counts in the next test.
TEST(Acl, holds_the_101_keys_of_the_main_window_grant_in_byte_order)
{
    const auto& allowed = acl().allowed_commands;
    ASSERT_EQ(allowed.size(), 101u);
    EXPECT_EQ(allowed.begin()->first, "plugin:app|bundle_type");
    EXPECT_EQ(allowed.rbegin()->first, "plugin:window|title");
    // Starts empty so that the first key also passes the strict comparison. Being strict, it would
    // fail on a repeated key as well as on one out of order.
    std::string previous;
    for (const auto& [key, entries] : allowed) {
        SCOPED_TRACE(key);
        EXPECT_LT(previous, key);
        previous = key;
        EXPECT_EQ(key.rfind("plugin:", 0), 0u);
        // An ASSERT rather than an EXPECT, because front() on an empty list is undefined. The
        // check on windows below stops the test for the same reason.
        ASSERT_EQ(entries.size(), 1u);
        const auto& entry = entries.front();
        EXPECT_EQ(entry.context.kind, config::ExecutionContext::Kind::Local);
        ASSERT_EQ(entry.windows.size(), 1u);
        EXPECT_EQ(entry.windows.front().pattern(), "main");
        // With no web view patterns, the window label "main" is the only label that can admit a
        // caller.
        EXPECT_TRUE(entry.webviews.empty());
        EXPECT_FALSE(entry.scope_id);
    }
    EXPECT_TRUE(acl().denied_commands.empty());
    EXPECT_TRUE(acl().command_scopes.empty());
    EXPECT_TRUE(acl().global_scopes.empty());
    EXPECT_FALSE(acl().app_command_lookup);
}

// The rows add up to 101, the total asserted above, so a key under a service not listed here would
// show up in that total.
TEST(Acl, counts_per_service)
{
    const std::pair<const char*, std::size_t> rows[] = {
        {"app", 8},     {"dialog", 3},    {"event", 4}, {"image", 5},   {"menu", 22},   {"path", 8},
        {"process", 2}, {"resources", 1}, {"tray", 12}, {"updater", 4}, {"webview", 4}, {"window", 28},
    };
    for (auto [service, count] : rows) {
        // The closing bar ends the service name, so a longer name that merely begins with the same
        // letters is not counted.
        std::string prefix = std::string("plugin:") + service + "|";
        std::size_t n = 0;
        // rfind with position 0 can match only at the start of the key, and the comparison adds 1
        // or 0 to the count.
        for (const auto& [key, _] : acl().allowed_commands)
            n += key.rfind(prefix, 0) == 0;
        EXPECT_EQ(n, count) << service;
    }
}

// Rows change the key, the labels or the origin around an admitted call, so each refusal can be
// traced to one cause. For example, process|restart passes from the local page in "main" and fails
// from the remote page in the same window.
TEST(Acl, admission)
{
    const Origin local = Origin::local();
    const Origin remote = Origin::remote("http://127.0.0.1:4242/?token=abc");
    struct Row {
        const char* key;
        const char* window;
        const char* webview;
        Origin origin;
        bool admitted;
    };
    const Row rows[] = {
        {"plugin:dialog|message", "main", "main", local, true},
        {"plugin:dialog|message", "other", "other", local, false},
        // The web view's label alone does not admit: no entry has webview patterns.
        {"plugin:dialog|message", "other", "main", local, false},
        {"plugin:dialog|message", "Main", "Main", local, false},
        {"plugin:dialog|message", "main2", "main2", local, false},
        {"plugin:dialog|message", "", "", local, false},
        // The runtime server's page in the main window is remote content.
        {"plugin:dialog|message", "main", "main", remote, false},
        {"plugin:process|restart", "main", "main", remote, false},
        {"plugin:process|restart", "main", "main", local, true},
        {"plugin:log|log", "main", "main", local, false},
        {"plugin:window|close", "main", "main", local, false},
        // Granted though no service answers it.
        {"plugin:tray|new", "main", "main", local, true},
        {"plugin:updater|download_and_install", "main", "main", local, true},
        {"plugin:app|shell_version", "main", "main", local, true},
        // Keys of any other shape are simply not in the tables.
        {"plugin:dialog|message ", "main", "main", local, false},
        {"plugin:dialog|", "main", "main", local, false},
        {"plugin:", "main", "main", local, false},
        {"dialog|message", "main", "main", local, false},
        {"", "main", "main", local, false},
        {"plugin:dialog|*", "main", "main", local, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(admitted(row.key, row.window, row.webview, row.origin), row.admitted)
            << row.key << " from " << row.window << (row.origin.is_local() ? " (local)" : " (remote)");
    }
    auto entries = config::admit(acl(), "plugin:dialog|message", "main", "main", local);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    // Compares addresses, not contents: the result points into the tables passed in, so those
    // tables must outlive it.
    EXPECT_EQ((*entries)[0], &acl().allowed_commands.at("plugin:dialog|message").front());
}

TEST(Acl, denied_commands_win_and_remote_entries_match_by_url)
{
    auto tables = config::make_acl();
    // Indexing the map inserts the key with an empty value. That alone is enough to deny the
    // command, although its allowed entry is still present.
    tables.denied_commands["plugin:dialog|message"];
    EXPECT_FALSE(config::admit(tables, "plugin:dialog|message", "main", "main", Origin::local()));

    config::ResolvedCommand remote_entry;
    remote_entry.context.kind = config::ExecutionContext::Kind::Remote;
    remote_entry.context.url_pattern = config::Glob::compile("https://*.example.org/*").value();
    remote_entry.webviews.push_back(config::Glob::compile("view-?").value());
    // This key already has the local entry for "main", so the remote one becomes a second entry
    // beside it.
    tables.allowed_commands["plugin:path|join"].push_back(remote_entry);
    // The window "x" matches no pattern, so the web view label alone admits here. An entry's
    // windows and webviews are alternatives, not joint conditions.
    EXPECT_TRUE(config::admit(tables, "plugin:path|join", "x", "view-1", Origin::remote("https://a.example.org/p")));
    EXPECT_FALSE(config::admit(tables, "plugin:path|join", "x", "view-1", Origin::remote("https://a.example.com/p")));
    // Both entries fail for different reasons: the local one wants window "main", and the remote
    // one wants a remote origin.
    EXPECT_FALSE(config::admit(tables, "plugin:path|join", "x", "view-1", Origin::local()));
    // The "?" stands for exactly one character, so "view-12" is one too long.
    EXPECT_FALSE(config::admit(tables, "plugin:path|join", "x", "view-12", Origin::remote("https://a.example.org/p")));
    // Each entry's label pattern matches this call, "main" for one and "view-1" for the other, so
    // the origin is what leaves out the remote entry.
    auto both = config::admit(tables, "plugin:path|join", "main", "view-1", Origin::local());
    ASSERT_TRUE(both);
    EXPECT_EQ(both->size(), 1u);  // only the local entry
}

// A pattern must cover the whole label. A star may take nothing or stretch past an early match: in
// "a*b*c" against "aXbYbZc" the second star takes "YbZ". In brackets, "!" or "^" first negates,
// while a "]" in first place and a "-" in last place stand for themselves.
TEST(Glob, matches_whole_labels_case_sensitively)
{
    struct Row {
        const char* pattern;
        const char* label;
        bool matches;
    };
    const Row rows[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main ", false},
        {"main", "xmain", false},
        {"main", "mai", false},
        {"", "", true},
        {"", "main", false},
        {"*", "", true},
        {"*", "anything", true},
        {"m*", "main", true},
        {"m*n", "main", true},
        {"m*n", "mainx", false},
        {"*in", "main", true},
        {"*a*i*", "main", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"m??n", "main", true},
        {"m?n", "main", false},
        {"?", "\xe2\x80\xa6", true},  // one code point, three bytes
        {"??", "\xe2\x80\xa6", false},
        {"[mn]ain", "main", true},
        {"[mn]ain", "nain", true},
        {"[mn]ain", "pain", false},
        {"win-[0-9]", "win-7", true},
        {"win-[0-9]", "win-x", false},
        {"[!m]ain", "main", false},
        {"[!m]ain", "pain", true},
        {"[^m]ain", "pain", true},
        {"[]]", "]", true},
        {"[a-]", "-", true},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"***", "abc", true},
        {"*a", "aaaa", true},
        {"*.*.*", "a.b", false},
        {"*", "\xff\xfe", true},  // malformed UTF-8 still matches
        // An overlong backslash is two malformed bytes, not an escape of the star.
        {"\xc1\x9c*",
         "\xc1\x9c"
         "abc",
         true},
        {"\xc1\x9c*", "\\abc", false},
    };
    for (const auto& row : rows) {
        // Compilation can fail, so the result is asserted before it is dereferenced below.
        auto glob = config::Glob::compile(row.pattern);
        ASSERT_TRUE(glob) << row.pattern;
        EXPECT_EQ(glob->matches(row.label), row.matches) << row.pattern << " ~ " << row.label;
        // The one-call form must agree with the compiled form on every row.
        EXPECT_EQ(config::glob_match(row.pattern, row.label), row.matches);
    }
}

// Covers unclosed brackets, a trailing backslash and a reversed range. glob_match reports such a
// pattern as no match, even against a label with the very same text.
TEST(Glob, refuses_malformed_patterns)
{
    for (const char* pattern : {"[", "[abc", "[!", "main\\", "[z-a]"}) {
        EXPECT_FALSE(config::Glob::compile(pattern)) << pattern;
        EXPECT_FALSE(config::glob_match(pattern, pattern));
    }
}

// The label has no "b", so the match must fail, and a matcher that retried every split among the
// eleven stars would take impractically long. No time is asserted; a regression shows up as a
// hang.
TEST(Glob, many_stars_stay_fast)
{
    std::string label(2000, 'a');
    EXPECT_FALSE(config::glob_match("*a*a*a*a*a*a*a*a*a*a*b", label));
}

TEST(Origin, classification)
{
    struct Row {
        const char* url;
        bool local;
    };
    const Row rows[] = {
        {"tallyvox://localhost", true},
        {"tallyvox://localhost/", true},
        {"tallyvox://localhost/index.html?x=1#top", true},
        {"tallyvox://localhost:8080/", true},  // scheme and host decide
        {"TALLYVOX://localhost/", true},       // schemes are case-insensitive
        {"tallyvox://otherhost/", false},
        {"tallyvox://LOCALHOST/", false},  // an opaque host keeps its case
        {"tallyvox:localhost", false},
        {"http://127.0.0.1:4242/?token=abc", false},  // the runtime server's page
        {"http://localhost:41777/", false},           // the development address never counts
        {"http://localhost/", false},
        {"https://localhost/", false},
        {"file:///index.html", false},
        {"about:blank", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& row : rows) {
        auto origin = config::classify_origin(row.url);
        EXPECT_EQ(origin.is_local(), row.local) << row.url;
        // A remote origin must keep its URL text, even for input that does not parse. Only the
        // empty input may leave it empty.
        if (!origin.is_local()) {
            EXPECT_FALSE(origin.url.empty() && *row.url) << row.url;
        }
    }
    EXPECT_EQ(config::classify_origin("http://127.0.0.1:4242/?token=abc").url, "http://127.0.0.1:4242/?token=abc");
}

// Passing a front end URL adds a second local origin without replacing the built-in one. Unlike
// the built-in rule, the port counts here: without ":8443" the https default of 443 applies and
// the page is remote. The path is ignored.
TEST(Origin, a_url_front_end_counts_by_scheme_host_and_port)
{
    auto frontend = base::Url::parse("https://app.example.org:8443/").value();
    EXPECT_TRUE(config::classify_origin("https://app.example.org:8443/page", frontend).is_local());
    EXPECT_FALSE(config::classify_origin("https://app.example.org/page", frontend).is_local());
    EXPECT_FALSE(config::classify_origin("http://app.example.org:8443/page", frontend).is_local());
    EXPECT_TRUE(config::classify_origin("tallyvox://localhost/", frontend).is_local());
}

}  // namespace
