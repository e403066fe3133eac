/*
 * Runs package downloads against local test servers and checks whether the caller gets the bytes
 * or an error of the right kind. A typical case builds an offer for one generated package and then
 * changes one thing: the server's route or certificate, the signature, or the offer's settings.
 * The key, the package and its signature are made once and shared, so tests work on copies; the
 * environment is put in order before each test. The callbacks show how far a transfer got: chunks
 * are reported first, the finish after the whole body, and the signature is judged last. The cases
 * at the end check length parsing, client settings and URL rules without a server.
 */
#include "update/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/base64.h"
#include "tests/support/environment.h"
#include "tests/support/minisign_key.h"
#include "tests/support/offered_update.h"
#include "tests/support/test_servers.h"
#include "update/client.h"

using nlohmann::json;
using test_support::MinisignKey;
using test_support::ServerKind;
using test_support::TestServer;
using update::UpdateErrorKind;

namespace {

// 3145733 bytes: large enough to arrive in more than one chunk, and odd, so it does not fill a
// whole number of even-sized buffers.
constexpr std::size_t package_size = 3 * 1024 * 1024 + 5;

class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The order matters: the signature needs both the key and the package. This runs once for
        // the suite, so key generation and signing are not repeated for each test.
        key_ = new MinisignKey();
        package_ = test_support::generated_body(package_size);
        signature_ = key_->signature_base64(package_);
    }
    static void TearDownTestSuite()
    {
        delete key_;
        key_ = nullptr;
    }

    void SetUp() override
    {
        // Repeated before each test because the environment belongs to the process: the proxy test
        // sets HTTPS_PROXY and leaves it set, and this is what keeps it away from the tests that
        // follow.
        test_support::trust_test_ca();
        test_support::clear_proxy_environment();
    }

    // The offered update for `url`, signed over the generated package.
    static update::OfferedUpdate offered(const std::string& url)
    {
        return test_support::offered_update({.url = url, .signature = signature_, .pubkey = key_->pubkey_base64()});
    }

    // Describes a route that serves the generated package. Entries in `extra` are added and
    // replace those of the same name, so {"noLength": true} gives a route with both bodyBytes and
    // noLength. The server generates the body from its length alone, and it has to equal package_
    // for the comparisons to hold.
    static json package_route(json extra = json::object())
    {
        json route = {{"bodyBytes", package_size}};
        route.update(extra);
        return route;
    }

    static inline MinisignKey* key_ = nullptr;
    static inline std::vector<std::uint8_t> package_;
    static inline std::string signature_;
};

TEST_F(Download, a_good_package_arrives_whole_and_verified)
{
    TestServer server({.routes = {{"/pkg", package_route()}}});
    std::size_t received = 0, calls = 0, finished = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    auto result = update::download_package(
        offered(server.url("/pkg")),
        [&](std::size_t length, std::optional<std::uint64_t> total) {
            // A chunk reported after the finish would fail here, which fixes the order of the two
            // callbacks.
            EXPECT_EQ(finished, 0u);
            received += length;
            ++calls;
            totals.push_back(total);
        },
        [&] { ++finished; });
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(*result == package_);
    // Each call reports the length of its own chunk, not a running sum, so the lengths must add up
    // to the package.
    EXPECT_EQ(received, package_size);
    EXPECT_GT(calls, 1u);
    EXPECT_EQ(finished, 1u);
    // The total is that of the whole package and stays the same from the first chunk to the last.
    for (auto total : totals)
        EXPECT_EQ(total, package_size);

    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["headers"]["accept"], "application/octet-stream");
    EXPECT_EQ(log[0]["headers"]["user-agent"], std::string(update::user_agent));
    // No content coding is asked for: the signature and the length limits apply to the package's
    // own bytes.
    EXPECT_FALSE(log[0]["headers"].contains("accept-encoding"));
}

TEST_F(Download, a_configured_accept_header_is_sent_instead_of_the_default)
{
    TestServer server({.routes = {{"/pkg", package_route()}}});
    auto u = offered(server.url("/pkg"));
    // The odd spelling checks that header names are matched without regard to case. The server's
    // log lists them in lower case, so they are looked up that way below.
    u.request.headers = {{"aCCept", "application/x-appimage"}, {"X-Channel", "beta"}};
    auto result = update::download_package(u, nullptr, nullptr);
    ASSERT_TRUE(result) << result.error().message;
    auto headers = server.requests().at(0)["headers"];
    EXPECT_EQ(headers["accept"], "application/x-appimage");
    EXPECT_EQ(headers["x-channel"], "beta");
}

TEST_F(Download, a_status_outside_2xx_is_a_status_error_with_its_reason)
{
    // The rows cover an ordinary error, a code with no known reason, a redirect that cannot be
    // followed and so counts as a plain status, and an error that brings a 1 MiB body with it.
    TestServer server({.routes = {{"/gone", {{"status", 404}, {"body", "no"}}},
                                  {"/odd", {{"status", 599}}},
                                  {"/nowhere", {{"status", 302}}},  // no Location to follow
                                  {"/teapot", {{"status", 418}, {"bodyBytes", 1 << 20}}}}});
    const std::pair<const char*, const char*> rows[] = {
        {"/gone", "Download request failed with status: `404 Not Found`"},
        {"/odd", "Download request failed with status: `599 <unknown status code>`"},
        {"/nowhere", "Download request failed with status: `302 Found`"},
        {"/teapot", "Download request failed with status: `418 I'm a teapot`"},
    };
    for (const auto& [path, text] : rows) {
        bool finished = false;
        auto result = update::download_package(offered(server.url(path)), nullptr, [&] { finished = true; });
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().kind, UpdateErrorKind::DownloadStatusError) << path;
        EXPECT_EQ(result.error().message, text);
        // The finish is reported for a package body only, so a caller never sees it for an error
        // page.
        EXPECT_FALSE(finished) << path;
    }
}

TEST_F(Download, ten_redirects_are_followed_and_the_eleventh_is_a_client_error)
{
    TestServer server({.routes = {{"/pkg", package_route()}}});
    // The number in the path is how many redirects the server gives before the package itself. Ten
    // is the last count that works; the next test of eleven must fail as a client error, not as a
    // status error carrying the redirect's code.
    auto ten = update::download_package(offered(server.url("/redirect/10/pkg")), nullptr, nullptr);
    ASSERT_TRUE(ten) << ten.error().message;
    EXPECT_TRUE(*ten == package_);

    auto eleven = update::download_package(offered(server.url("/redirect/11/pkg")), nullptr, nullptr);
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind, UpdateErrorKind::HttpClientError);
}

TEST_F(Download, a_redirect_to_plain_http_needs_the_insecure_transport_setting)
{
    TestServer plain({.kind = ServerKind::Http, .routes = {{"/pkg", package_route()}}});
    // The first hop is https and passes the URL check, so it is the rule for redirect targets that
    // is tested here.
    TestServer server({.routes = {{"/pkg", {{"redirect", plain.url("/pkg")}}}}});
    auto u = offered(server.url("/pkg"));
    auto refused = update::download_package(u, nullptr, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, UpdateErrorKind::HttpClientError);
    // The plain server saw no request: the redirect was refused before anything was sent over the
    // open connection.
    EXPECT_TRUE(plain.requests().empty());

    u.settings.dangerous_insecure_transport_protocol = true;
    auto allowed = update::download_package(u, nullptr, nullptr);
    ASSERT_TRUE(allowed) << allowed.error().message;
}

TEST_F(Download, without_content_length_every_total_is_absent_and_the_download_proceeds)
{
    TestServer server({.routes = {{"/pkg", package_route({{"noLength", true}})}}});
    std::size_t calls = 0;
    auto result = update::download_package(
        offered(server.url("/pkg")),
        [&](std::size_t, std::optional<std::uint64_t> total) {
            ++calls;
            // A missing length is no error, but a progress display has to cope with an absent
            // total on every call.
            EXPECT_FALSE(total);
        },
        nullptr);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(*result == package_);
    EXPECT_GT(calls, 0u);
}

TEST_F(Download, a_connection_closed_before_the_announced_length_is_a_client_error)
{
    // The connection closes after 200000 of 3145733 bytes. The error must be the transport's, not
    // a failed signature, and the finish must not be reported, since the body never became whole.
    TestServer server({.routes = {{"/pkg", package_route({{"cutAfter", 200000}})}}});
    bool finished = false;
    auto result = update::download_package(offered(server.url("/pkg")), nullptr, [&] { finished = true; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UpdateErrorKind::HttpClientError);
    EXPECT_FALSE(finished);
}

TEST_F(Download, a_package_that_does_not_match_its_signature_is_not_returned)
{
    auto tampered = package_;
    // One flipped bit in the middle leaves the length as announced, so nothing but the signature
    // check can notice the change.
    tampered[tampered.size() / 2] ^= 0x01;
    // Declared before the server, so the directory is removed only after the server that reads
    // from it is gone.
    test_support::TempDir dir;
    test_support::write_file(dir.path() / "tampered", tampered);
    TestServer server({.routes = {{"/pkg", {{"bodyFile", (dir.path() / "tampered").string()}}}}});
    bool finished = false;
    auto result = update::download_package(offered(server.url("/pkg")), nullptr, [&] { finished = true; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UpdateErrorKind::SignatureError);
    EXPECT_EQ(result.error().message, "The signature verification failed");
    EXPECT_TRUE(finished);  // verification comes after the whole body
}

TEST_F(Download, a_verified_package_bound_to_another_release_or_kind_is_not_returned)
{
    TestServer server({.routes = {{"/pkg", package_route()}}});
    auto u = offered(server.url("/pkg"));  // 0.3.0
    // The installation is a Debian package of an update to 0.3.0, so the rows differ from it in
    // nothing, in the version, and in the package kind.
    u.installation.kind = config::PackagingKind::Deb;
    // A row without an error text expects the package to be returned.
    struct Row {
        const char* comment;
        std::optional<std::string> error;
    };
    const Row rows[] = {
        {"Tallyvox 0.3.0 tallyvox_0.3.0_amd64.deb", std::nullopt},
        {"Tallyvox 0.1.0 tallyvox_0.1.0_amd64.deb",
         "the signed version 0.1.0 does not match the offered version 0.3.0"},
        {"Tallyvox 0.3.0 tallyvox-0.3.0-1.x86_64.rpm",
         "the signed package tallyvox-0.3.0-1.x86_64.rpm is not for this installation"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.comment);
        // Each row is signed anew over the true package, so the signature itself is valid and only
        // the signed comment can cause a refusal. The offer carries the signature text in base64,
        // hence the encoding.
        u.release.signature =
            base::base64_encode(key_->signature_text(package_, test_support::SignatureMode::Prehashed, row.comment));
        bool finished = false;
        auto result = update::download_package(u, nullptr, [&] { finished = true; });
        // Holds for refused rows as well: the binding is judged after the whole body has arrived.
        EXPECT_TRUE(finished);
        if (!row.error) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_TRUE(*result == package_);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, UpdateErrorKind::SignatureBindingError);
        EXPECT_EQ(result.error().message, *row.error);
    }
    // A bad signature is reported as such, whatever its comment says.
    u.release.signature = base::base64_encode(key_->signature_text(std::vector<std::uint8_t>{1, 2, 3},
                                                                   test_support::SignatureMode::Prehashed,
                                                                   "Tallyvox 0.1.0 tallyvox_0.1.0_amd64.deb"));
    // Both checks would refuse this offer: the signature covers the bytes 1, 2, 3 and the comment
    // names 0.1.0. The error kind shows that the signature is judged before the comment is
    // believed.
    auto forged = update::download_package(u, nullptr, nullptr);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().kind, UpdateErrorKind::SignatureError);
}

TEST_F(Download, an_empty_body_verifies_only_against_a_signature_over_zero_bytes)
{
    TestServer server({.routes = {{"/empty", {{"body", ""}}}}});
    auto u = offered(server.url("/empty"));
    // An empty body is not an error of its own; it fails here because the offer's signature covers
    // the generated package.
    auto mismatched = update::download_package(u, nullptr, nullptr);
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().kind, UpdateErrorKind::SignatureError);

    u.release.signature = key_->signature_base64({});
    auto empty = update::download_package(u, nullptr, nullptr);
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());
}

TEST_F(Download, proxy_settings_of_the_update_decide_over_the_environment)
{
    TestServer proxy({.kind = ServerKind::Proxy});
    TestServer server({.routes = {{"/pkg", package_route()}}});
    // Stays set through the whole test, so each later step also shows that the environment's proxy
    // was not used.
    setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);  // nothing listens there

    auto u = offered(server.url("/pkg"));
    auto via_environment = update::download_package(u, nullptr, nullptr);
    ASSERT_FALSE(via_environment);
    EXPECT_EQ(via_environment.error().kind, UpdateErrorKind::HttpClientError);

    u.request.proxy = proxy.base_url();
    auto via_setting = update::download_package(u, nullptr, nullptr);
    ASSERT_TRUE(via_setting) << via_setting.error().message;
    // One request at the proxy proves that the setting was used, and not merely that the download
    // succeeded some other way.
    EXPECT_EQ(proxy.requests().size(), 1u);

    // Outranks both the proxy setting, still filled in from the step above, and the environment.
    // The proxy's count therefore stays at one.
    u.request.no_proxy = true;
    auto direct = update::download_package(u, nullptr, nullptr);
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_EQ(proxy.requests().size(), 1u);

    u.request.no_proxy = false;
    // The bracket of the IPv6 address is never closed, so this is no valid URL. A proxy that
    // cannot be understood must end the download, not let it go out directly.
    u.request.proxy = "http://[::1";
    auto invalid = update::download_package(u, nullptr, nullptr);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, UpdateErrorKind::HttpClientError);
}

TEST_F(Download, the_server_certificate_and_host_name_are_verified_whatever_the_feed_flags_say)
{
    using test_support::ServerCert;
    for (ServerCert cert : {ServerCert::SelfSigned, ServerCert::WrongHost}) {
        TestServer server({.cert = cert, .routes = {{"/pkg", package_route()}}});
        auto u = offered(server.url("/pkg"));
        // These flags have no effect on a package download; the feed is the transfer that follows
        // them, as the client settings test below shows.
        u.settings.dangerous_accept_invalid_certs = true;
        u.settings.dangerous_accept_invalid_hostnames = true;
        auto result = update::download_package(u, nullptr, nullptr);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, UpdateErrorKind::HttpClientError) << result.error().message;
        // The connection fails during the TLS handshake, so no request, and none of its headers,
        // reaches the server.
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(Download, a_plain_http_package_url_is_refused_unless_the_insecure_transport_setting_is_on)
{
    TestServer plain({.kind = ServerKind::Http, .routes = {{"/pkg", package_route()}}});
    auto u = offered(plain.url("/pkg"));
    auto refused = update::download_package(u, nullptr, nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, UpdateErrorKind::HttpClientError);
    // The message names the URL, and the empty log below shows that the refusal came before any
    // request.
    EXPECT_EQ(refused.error().message, "the package URL must use https: " + plain.url("/pkg"));
    EXPECT_TRUE(plain.requests().empty());

    u.settings.dangerous_insecure_transport_protocol = true;
    auto allowed = update::download_package(u, nullptr, nullptr);
    ASSERT_TRUE(allowed) << allowed.error().message;
    EXPECT_TRUE(*allowed == package_);
}

TEST_F(Download, an_announced_length_above_the_limit_is_refused_before_the_body_is_read)
{
    // One byte over the limit, 1073741825, with a body that never ends: only a check of the header
    // can end this quickly.
    TestServer server({.routes = {{"/pkg", {{"endless", true}, {"announceLength", update::max_package_bytes + 1}}}}});
    std::size_t chunks = 0;
    auto start = std::chrono::steady_clock::now();
    auto result = update::download_package(
        offered(server.url("/pkg")), [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; }, nullptr);
    // Far less than reading up to the limit may take, so a client that ignored the announced
    // length would tend to fail here as well as on the chunk count.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UpdateErrorKind::HttpClientError);
    EXPECT_EQ(result.error().message, "request to " + server.url("/pkg") + " failed: the announced length " +
                                          std::to_string(update::max_package_bytes + 1) +
                                          " is larger than the limit of 1073741824 bytes for a package");
    EXPECT_EQ(chunks, 0u);
}

// A body without a length that never ends is cut off at the limit; the buffer
// never grows past it. This moves 1 GiB over loopback TLS.
TEST_F(Download, an_endless_body_stops_at_the_limit_with_memory_bounded)
{
    // No length is announced, so the check on the header cannot help and the bytes have to be
    // counted as they arrive.
    TestServer server({.routes = {{"/pkg", {{"endless", true}}}}});
    std::uint64_t received = 0;
    bool finished = false;
    auto result = update::download_package(
        offered(server.url("/pkg")), [&](std::size_t length, std::optional<std::uint64_t>) { received += length; },
        [&] { finished = true; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UpdateErrorKind::HttpClientError);
    EXPECT_TRUE(
        result.error().message.ends_with("the package is larger than the limit of 1073741824 bytes for a package"))
        << result.error().message;
    EXPECT_LE(received, update::max_package_bytes);
    // Together with the line above: between 1072693248 and 1073741824 bytes are reported. The
    // chunk that would cross the limit is not reported, and the transfer does not stop more than 1
    // MiB early.
    EXPECT_GT(received, update::max_package_bytes - (1u << 20));
    EXPECT_FALSE(finished);
    // The buffer itself is at most the limit; its last growth step briefly
    // holds the old buffer beside the new one.
    EXPECT_LT(test_support::peak_resident_kib(), long(update::max_package_bytes / 1024 * 2 + 128 * 1024));
}

TEST(ContentLength, only_plain_decimal_numbers_count)
{
    using update::parse_content_length;
    // An absent header and an empty one are separate rows, though both give no length. One leading
    // plus and leading zeros are accepted; surrounding blanks are not trimmed. A value past 64
    // bits gives no length instead of wrapping round to a small one, which would slip under the
    // package limit.
    const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> rows[] = {
        {std::nullopt, std::nullopt},
        {"5", 5},
        {"+5", 5},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},  // one past the largest
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"++5", std::nullopt},
        {"5a", std::nullopt},
        {"abc", std::nullopt},
        {"0x10", std::nullopt},
        {" 5", std::nullopt},
        {"5\t", std::nullopt},  // tabs are text, but not part of a number
        {"\t", std::nullopt},
        {"5\x7f", std::nullopt},
        {"5\xc3\xa9", std::nullopt},
        {"1,2", std::nullopt},
    };
    for (const auto& [value, expected] : rows)
        EXPECT_EQ(parse_content_length(value), expected) << (value ? std::string(*value) : "(absent)");
}

}  // namespace

// Every transfer's client settings come from client_settings: the feed follows
// the certificate flags of the settings, an offer's downloads never do, and
// both keep the plain-HTTP flag and the request options.
TEST(ClientSettings, the_feed_follows_the_certificate_flags_and_an_offers_downloads_never_do)
{
    // Every flag is on, so a setting that comes out false below was held back on purpose and not
    // just left at its default.
    const update::UpdateSettings flagged{
        .dangerous_insecure_transport_protocol = true,
        .dangerous_accept_invalid_certs = true,
        .dangerous_accept_invalid_hostnames = true,
    };
    const update::RequestOptions request{.timeout = std::chrono::seconds(5), .proxy = "http://127.0.0.1:3128"};

    // The feed's form takes settings and request options separately, and the caller says how
    // certificates are to be checked.
    const auto feed = update::client_settings(flagged, request, update::CertificateCheck::AsConfigured);
    EXPECT_TRUE(feed.accept_invalid_certs);
    EXPECT_TRUE(feed.accept_invalid_hostnames);
    EXPECT_TRUE(feed.allow_plain_http);
    EXPECT_EQ(feed.timeout, std::chrono::seconds(5));
    EXPECT_EQ(feed.proxy, "http://127.0.0.1:3128");
    EXPECT_FALSE(feed.no_proxy);

    update::OfferedUpdate offer;
    offer.settings = flagged;
    offer.request = request;
    // The form for an offer takes no certificate argument, so code that downloads for an offer
    // cannot ask for the flags to be followed. The plain-HTTP flag still passes, as do the
    // time-out and the proxy.
    const auto download = update::client_settings(offer);
    EXPECT_FALSE(download.accept_invalid_certs);
    EXPECT_FALSE(download.accept_invalid_hostnames);
    EXPECT_TRUE(download.allow_plain_http);
    EXPECT_EQ(download.timeout, std::chrono::seconds(5));
    EXPECT_EQ(download.proxy, "http://127.0.0.1:3128");

    // With nothing configured, each flag must come out off, and no_proxy must pass through without
    // a proxy being named.
    const auto plain = update::client_settings({}, {.no_proxy = true}, update::CertificateCheck::AsConfigured);
    EXPECT_FALSE(plain.accept_invalid_certs);
    EXPECT_FALSE(plain.accept_invalid_hostnames);
    EXPECT_FALSE(plain.allow_plain_http);
    EXPECT_TRUE(plain.no_proxy);
}

TEST(ClientSettings, a_transfer_url_is_https_or_plain_http_only_where_that_is_allowed)
{
    // Each URL is judged twice, with default client settings and with plain HTTP allowed. Only the
    // http row may differ between the two columns.
    struct Row {
        const char* url;
        bool allowed_by_default;
        bool allowed_with_plain_http;
    } rows[] = {
        {"https://dl.example/pkg", true, true},
        {"http://dl.example/pkg", false, true},
        // The flag lets plain HTTP through and nothing else.
        {"ftp://dl.example/pkg", false, false},
        {"file:///tmp/pkg", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const base::Url url = base::Url::parse(row.url).value();
        EXPECT_EQ(update::transfer_url_allowed(url, {}), row.allowed_by_default);
        EXPECT_EQ(update::transfer_url_allowed(url, {.allow_plain_http = true}), row.allowed_with_plain_http);
    }
}
