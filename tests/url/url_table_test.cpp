// Cases the updater and the shell depend on, beyond the conformance data.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/url.h"

namespace {

// Records a failed parse with EXPECT rather than ASSERT, so a table loop still runs its other
// rows. The caller then gets about:blank, which keeps the accessors usable after a failure.
base::Url parse_ok(std::string_view text, const base::Url* base = nullptr)
{
    auto url = base::Url::parse(text, base);
    EXPECT_TRUE(url) << text << ": " << (url ? "" : url.error().message);
    return url ? *url : *base::Url::parse("about:blank");
}

TEST(Url, braces_are_encoded_in_the_path_but_kept_in_the_query)
{
    // Endpoint placeholders are replaced in both forms because of exactly this difference.
    struct Case {
        std::string_view input, href;
    };
    // Only the path encodes braces; the query and the fragment keep them, as the third row shows
    // for all three at once. The last row is already encoded and must stay as it is: encoding its
    // percent signs again would turn %7B into %257B.
    static constexpr Case cases[] = {
        {"https://example.com/{{target}}/{{arch}}/{{current_version}}",
         "https://example.com/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D"},
        {"https://example.com/latest.json?target={{target}}&v={{current_version}}",
         "https://example.com/latest.json?target={{target}}&v={{current_version}}"},
        {"https://example.com/{{a}}?{{b}}#{{c}}", "https://example.com/%7B%7Ba%7D%7D?{{b}}#{{c}}"},
        {"https://example.com/%7B%7Bx%7D%7D", "https://example.com/%7B%7Bx%7D%7D"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_ok(c.input).href(), c.href) << c.input;
}

TEST(Url, the_page_url_with_port_and_token_round_trips)
{
    const std::string text = "http://127.0.0.1:41234/?token=0f8fad5b-d9cb-469f-a165-70867728950e";
    const base::Url url = parse_ok(text);
    EXPECT_EQ(url.href(), text);
    EXPECT_EQ(url.hostname(), "127.0.0.1");
    EXPECT_EQ(url.port_number(), 41234);
    EXPECT_EQ(url.pathname(), "/");
    // search() carries the leading question mark and query() does not, so the two are not
    // interchangeable when a URL is put together.
    EXPECT_EQ(url.search(), "?token=0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(url.query(), "token=0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(url.origin(), "http://127.0.0.1:41234");
    EXPECT_EQ(parse_ok(url.href()), url);
}

TEST(Url, schemes_other_than_https_parse)
{
    struct Case {
        std::string_view input, scheme, href;
        bool special;
        std::uint16_t port_or_default;
    };
    // A port equal to the scheme's default is dropped from the href, as with 443 for https and 21
    // for ftp, while 8080 on ws stays. port_or_default() still gives the number in both cases, and
    // gives 0 where the scheme has no default, as for file and the non-special schemes. Only
    // special schemes gain a "/" for an empty path.
    static constexpr Case cases[] = {
        {"http://example.com", "http", "http://example.com/", true, 80},
        {"HTTPS://EXAMPLE.com:443/a", "https", "https://example.com/a", true, 443},
        {"ws://example.com:8080", "ws", "ws://example.com:8080/", true, 8080},
        {"wss://example.com", "wss", "wss://example.com/", true, 443},
        {"ftp://example.com:21/f", "ftp", "ftp://example.com/f", true, 21},
        {"file:///tmp/x y", "file", "file:///tmp/x%20y", true, 0},
        {"tallyvox://localhost/index.html", "tallyvox", "tallyvox://localhost/index.html", false, 0},
        {"mailto:someone@example.com", "mailto", "mailto:someone@example.com", false, 0},
        {"data:text/plain,hi", "data", "data:text/plain,hi", false, 0},
    };
    for (const auto& c : cases) {
        const base::Url url = parse_ok(c.input);
        EXPECT_EQ(url.scheme(), c.scheme) << c.input;
        EXPECT_EQ(url.href(), c.href) << c.input;
        EXPECT_EQ(url.is_special(), c.special) << c.input;
        EXPECT_EQ(url.port_or_default(), c.port_or_default) << c.input;
    }
}

TEST(Url, relative_references_resolve_against_the_base)
{
    // The base has every component filled in, so each row shows which of them a reference
    // inherits.
    const base::Url base = parse_ok("https://user:pw@example.com:8443/a/b/c?q#f");
    struct Case {
        std::string_view input, href;
    };
    // The last segment of the base path is dropped first, so "../d" climbs from /a/b/ to /a/ and
    // gives /a/d. Climbing past the root stops there, as "/../../d" gives /d. "//other.org/p"
    // takes over the scheme alone, without credentials or port. An empty reference keeps the query
    // but loses the fragment.
    static constexpr Case cases[] = {
        {"d", "https://user:pw@example.com:8443/a/b/d"},      {"../d", "https://user:pw@example.com:8443/a/d"},
        {"/../../d", "https://user:pw@example.com:8443/d"},   {"?x", "https://user:pw@example.com:8443/a/b/c?x"},
        {"#g", "https://user:pw@example.com:8443/a/b/c?q#g"}, {"//other.org/p", "https://other.org/p"},
        {"", "https://user:pw@example.com:8443/a/b/c?q"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_ok(c.input, &base).href(), c.href) << c.input;
}

TEST(Url, international_domains_take_the_non_transitional_uts46_form)
{
    struct Case {
        std::string_view input, hostname;  // hostname "" means the URL must not parse
    };
    // Seventy two-byte characters make one label. Its encoded form needs at least one character
    // for each of them, so it exceeds the 63 that DNS allows; the row built from it shows that the
    // parser does not enforce that limit.
    const std::string long_label = [] {
        std::string s;
        for (int i = 0; i < 70; ++i)
            s += "\xc3\xbc";
        return s;
    }();
    // The rows hold string_views, so this text needs a named owner that outlives the table. It is
    // built at run time, which is also why the table below is not constexpr.
    const std::string long_host = "https://" + long_label + ".de/";
    // Some literals are split because a hex escape takes in every hex digit after it: "\x90a"
    // would be read as one escape. In the IPv4 rows, 0x7f is 127 and the last part, 1, fills the
    // remaining three bytes, giving 127.0.0.1. "a.b.c.1" also ends in a number, so it is read as
    // an address and fails on its letters.
    const Case cases[] = {
        {"https://fa\xc3\x9f.de/", "xn--fa-hia.de"},          // sharp s kept, not mapped to "ss"
        {"https://\xef\xbc\xa5\xef\xbc\xb8.com/", "ex.com"},  // full-width letters map
        {"https://-x.b\xc3\xbc/", "-x.xn--b-eha"},            // hyphens are not checked
        {long_host, "xn--tdaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.de"},
        {"https://\xd7\x90.com/", "xn--4db.com"},
        {"https://\xd7\x90"
         "a.com/",
         ""},  // a right-to-left label breaking the bidi rule
        {"https://a\xe2\x80\x8d"
         "b.com/",
         ""},                              // a joiner out of context
        {"https://0x7f.1/", "127.0.0.1"},  // ends in a number: an IPv4 address
        {"https://a.b.c.1/", ""},
    };
    for (const auto& c : cases) {
        const auto url = base::Url::parse(c.input);
        if (c.hostname.empty())
            EXPECT_FALSE(url) << c.input;
        else
            EXPECT_EQ(url ? url->hostname() : url.error().message, c.hostname) << c.input;
    }
}

TEST(Url, components_tell_empty_from_absent)
{
    const base::Url url = parse_ok("https://example.com/p?#");
    EXPECT_EQ(url.search(), "");
    EXPECT_EQ(url.hash(), "");
    // Comparing the optional with "" holds only if it has a value, so this proves that the query
    // is present and empty. search() returns "" here and cannot show that by itself.
    EXPECT_EQ(url.query(), "");
    EXPECT_EQ(url.fragment(), "");
    // The question mark stays because the empty query is present; only the "#" and what follows it
    // are removed.
    EXPECT_EQ(url.href_without_fragment(), "https://example.com/p?");

    const base::Url bare = parse_ok("https://example.com/p");
    EXPECT_FALSE(bare.query());
    EXPECT_FALSE(bare.fragment());
    EXPECT_FALSE(bare.has_credentials());
    EXPECT_TRUE(parse_ok("https://a:b@example.com/").has_credentials());
}

TEST(Url, bad_input_gives_a_clear_error)
{
    struct Case {
        std::string_view input, message;
    };
    static constexpr Case cases[] = {
        {"", "invalid URL: relative URL without a base"},
        {"example.com/latest.json", "invalid URL: relative URL without a base"},
        {"https://", "invalid URL: missing host"},
        {"https://exa mple.com/", "invalid URL: invalid host"},
        {"https://example.com:99999/", "invalid URL: invalid port"},
        {"https://[::1/", "invalid URL: invalid IPv6 address"},
        {"https://256.0.0.1/", "invalid URL: invalid IPv4 address"},
        {"https://\xe2\x80\x8d.com/", "invalid URL: invalid international domain name"},
    };
    for (const auto& c : cases) {
        const auto url = base::Url::parse(c.input);
        // Must be ASSERT: error() may not be called on a result that holds a URL, so the test has
        // to stop here if one parsed.
        ASSERT_FALSE(url) << c.input;
        EXPECT_EQ(url.error().message, c.message) << c.input;
    }
}

TEST(Url, ill_formed_utf8_is_replaced_and_never_crashes)
{
    // Input from a manifest or the environment is bytes; bad sequences become U+FFFD.
    EXPECT_EQ(parse_ok("https://example.com/\xff\xc3").pathname(), "/%EF%BF%BD%EF%BF%BD");
    // E2 82 is the start of one three-byte sequence, so the pair becomes a single U+FFFD. In the
    // case above, FF and C3 do not belong together and give one each.
    EXPECT_EQ(parse_ok("https://example.com/\xe2\x82").pathname(), "/%EF%BF%BD");
    // In a path the replacement character is percent-encoded, but a domain may not contain it, so
    // the same kind of byte makes the whole URL fail.
    EXPECT_FALSE(base::Url::parse("https://exa\xffmple.com/"));
    EXPECT_EQ(parse_ok("https://b\xc3\xbc"
                       "cher.de/")
                  .hostname(),
              "xn--bcher-kva.de");
}

TEST(Url, arbitrary_bytes_never_crash_and_results_reparse_to_themselves)
{
    // Serialisations are idempotent: parsing an href gives the same href back.
    static constexpr std::string_view alphabet[] = {
        "a",     "Z",        "0",     "9",   ":",   "/",  "\\", "?",       "#",  "@",        "[",    "]",
        ".",     "..",       "%",     "%2e", "%41", " ",  "\t", "|",       "{",  "}",        "^",    "x",
        "http:", "https://", "file:", "ws:", "sc:", "//", "0x", "1.2.3.4", "::", "\xc3\xa9", "\xff", "\xe2\x80\x8d",
        "xn--",  "C:",       "c|",    "'",   "<",
    };
    // The fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        // With a modulus of 2^32 the low bits of this generator repeat after very short periods;
        // the lowest one simply alternates. Dropping eight bits keeps the choices below, above all
        // the one taken from a single bit, from following such a pattern.
        return state >> 8;
    };
    const base::Url base = parse_ok("http://example.com/a/b?c#d");
    for (int i = 0; i < 20000; ++i) {
        std::string input;
        // Between 0 and 11 pieces. With none the input is empty, which fails without a base and
        // resolves to the base with one.
        const int pieces = static_cast<int>(next() % 12);
        for (int k = 0; k < pieces; ++k)
            input += alphabet[next() % std::size(alphabet)];
        const auto url = base::Url::parse(input, (next() & 1) ? &base : nullptr);
        // Rejecting an input is a valid outcome; only accepted ones have an href to check.
        if (!url)
            continue;
        // Parsed without the base even if the input needed it, because an href must be absolute.
        const auto again = base::Url::parse(url->href());
        ASSERT_TRUE(again) << input << " -> " << url->href() << ": " << again.error().message;
        EXPECT_EQ(again->href(), url->href()) << input;
    }
}

}  // namespace
