// The update check against real HTTPS servers on loopback, trusted through a
// test CA.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/base64.h"
#include "base/rfc3339.h"
#include "tests/support/environment.h"
#include "tests/support/minisign_key.h"
#include "tests/support/test_servers.h"
#include "update/binding.h"
#include "update/checker.h"

namespace {

using nlohmann::json;
using update::UpdateErrorKind;

// A complete platform entry for tests about something other than the entry itself. Having both
// fields matters even under a key this installation does not use, because the check parses the
// entries of other platforms too.
const json entry = {{"url", "https://dl.example/tallyvox.AppImage.tar.gz"}, {"signature", "c2lnbmF0dXJl"}};

// Turns a manifest into a scripted answer. The body is handed over as serialised text, and the
// result is an ordinary JSON object, so a caller can add further answer settings to it, as the
// size limit test does with `noLength`.
json route(const json& body)
{
    return {{"body", body.dump()}, {"headers", {{"Content-Type", "application/json"}}}};
}

// A loopback port that nothing listens on: bound, then given up.
std::uint16_t refused_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Value-initialising leaves the port at 0, which makes bind pick a free one. getsockname then
    // writes the chosen port back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order and has to be converted before it goes into a URL
    // as a decimal number.
    return ntohs(address.sin_port);
}

// GoogleTest builds a new fixture for each test, so the server and its request log start afresh.
// The helpers form a chain: check_manifest sets the route and calls the URL overload of check,
// which builds settings and inputs for the overload that runs the checker. Tests that need special
// settings or inputs enter the chain further down.
class Check : public testing::Test {
protected:
    // Runs once before the first test of the suite. Without the CA the loopback certificates would
    // be refused, and a proxy variable inherited from the developer's shell could divert the
    // requests or change their errors.
    static void SetUpTestSuite()
    {
        test_support::trust_test_ca();
        test_support::clear_proxy_environment();
    }

    // Keeps the order of `urls`, which is the order in which the check asks the endpoints. Several
    // tests rely on it to tell a first answer from a second.
    update::UpdateSettings settings_for(const std::vector<std::string>& urls)
    {
        update::UpdateSettings settings;
        settings.pubkey = "UFVCS0VZ";
        for (const auto& url : urls)
            settings.endpoints.push_back(base::Url::parse(url).value());
        return settings;
    }

    // Leaves the machine id, clock, comparator and request options at their defaults, and tests
    // override just what they are about. The executable path and the installation path differ on
    // purpose, so a test can see which of the two ends up in the offer.
    update::CheckerInputs inputs(std::string_view current = "0.2.5")
    {
        return {
            .current_version = base::Version::parse(current).value(),
            .executable_path = "/opt/tallyvox/tallyvox",
            .installation =
                {
                    .path = "/home/user/Tallyvox.AppImage",
                    .app_name = "Tallyvox",
                    .process_args = {"/opt/tallyvox/tallyvox", "--flag"},
                },
        };
    }

    // Folds a failure to build the checker and a failure of the check into one result, so callers
    // need not know which stage failed. The result has three states: an error, a value holding
    // nothing (no update), and a value holding an offer.
    update::Result<std::optional<update::OfferedUpdate>> check(const update::UpdateSettings& settings,
                                                               update::CheckerInputs in)
    {
        auto checker = update::build_update_checker(settings, std::move(in));
        if (!checker)
            return std::unexpected(checker.error());
        return update::check(*checker);
    }

    update::Result<std::optional<update::OfferedUpdate>> check(const std::vector<std::string>& urls,
                                                               std::string_view current = "0.2.5")
    {
        return check(settings_for(urls), inputs(current));
    }

    // Serves `manifest` at /latest.json and checks that one endpoint.
    update::Result<std::optional<update::OfferedUpdate>> check_manifest(const json& manifest,
                                                                        std::string_view current = "0.2.5")
    {
        server.set_routes({{"/latest.json", route(manifest)}});
        return check({server.url("/latest.json")}, current);
    }

    // Lists the requests seen since the server was created, query string included. Setting new
    // routes does not empty the log, so a test that checks repeatedly has to skip the earlier
    // entries.
    std::vector<std::string> requested_paths() const
    {
        std::vector<std::string> paths;
        for (const auto& request : server.requests())
            paths.push_back(request["path"]);
        return paths;
    }

    test_support::TestServer server;
};

// An empty `message` means that the exact wording does not matter, but some text must still be
// there for the user.
void expect_error(const update::Result<std::optional<update::OfferedUpdate>>& result, UpdateErrorKind kind,
                  std::string_view message = {})
{
    // Reading error() of a result that holds a value is undefined, so the function has to stop
    // here. ASSERT_FALSE leaves this helper alone, and the calling test runs on.
    ASSERT_FALSE(result.has_value()) << "expected " << update::kind_name(kind);
    EXPECT_EQ(result.error().kind, kind) << update::kind_name(result.error().kind) << ": " << result.error().message;
    if (!message.empty())
        EXPECT_EQ(result.error().message, message);
    else
        EXPECT_FALSE(result.error().message.empty());
}

// A copy, so that callers may pass the check's result as a temporary.
update::OfferedUpdate expect_offer(const update::Result<std::optional<update::OfferedUpdate>>& result)
{
    // The streamed text is evaluated only when the expectation fails, which is why it may call
    // error() here. EXPECT is used with an explicit return below because the ASSERT macros need a
    // function returning void.
    EXPECT_TRUE(result.has_value()) << update::kind_name(result.error().kind) << ": " << result.error().message;
    if (!result.has_value())
        return {};
    EXPECT_TRUE(result->has_value()) << "no update was offered";
    // Falls back to a default offer when there is none, so the caller's comparisons fail with a
    // readable message instead of dereferencing an empty optional.
    return result->value_or(update::OfferedUpdate{});
}

// Separates "checked, nothing newer" from a failed check: the outer result must hold a value and
// the inner optional must be empty.
void expect_no_update(const update::Result<std::optional<update::OfferedUpdate>>& result)
{
    ASSERT_TRUE(result.has_value()) << update::kind_name(result.error().kind) << ": " << result.error().message;
    EXPECT_FALSE(result->has_value());
}

TEST(CheckerBuild, needs_endpoints_and_the_executable_path)
{
    update::UpdateSettings settings;
    auto checker = update::build_update_checker(settings, {.executable_path = "/opt/t"});
    ASSERT_FALSE(checker.has_value());
    EXPECT_EQ(checker.error().kind, UpdateErrorKind::NoEndpointsConfigured);
    EXPECT_EQ(checker.error().message, "Updater does not have any endpoints set.");

    // With an endpoint in place the next requirement shows. An installation path does not stand in
    // for the missing executable path, and the build ends in IoError.
    settings.endpoints.push_back(base::Url::parse("https://a.example/").value());
    checker = update::build_update_checker(settings, {.installation = {.path = "/home/u/T.AppImage"}});
    ASSERT_FALSE(checker.has_value());
    EXPECT_EQ(checker.error().kind, UpdateErrorKind::IoError);

    // The other way round works: with no installation path given, the executable path is used for
    // it, and the kind comes out as AppImage.
    checker = update::build_update_checker(settings, {.executable_path = "/opt/t"});
    ASSERT_TRUE(checker.has_value());
    EXPECT_EQ(checker->installation.path, "/opt/t");
    EXPECT_EQ(checker->installation.kind, config::PackagingKind::AppImage);
}

TEST_F(Check, a_204_ends_the_check_before_later_endpoints)
{
    // The second endpoint would offer 9.0.0, far newer than 0.2.5. Finding no update therefore
    // shows that the 204 was taken as the final answer, and the request log confirms that
    // /latest.json was not asked.
    server.set_routes({{"/none", {{"status", 204}}},
                       {"/latest.json", route({{"version", "9.0.0"}, {"platforms", {{"linux-x86_64", entry}}}})}});
    expect_no_update(check({server.url("/none"), server.url("/latest.json")}));
    EXPECT_EQ(requested_paths(), std::vector<std::string>{"/none"});
}

TEST_F(Check, only_404_answers_find_no_release)
{
    // No route is set for /missing, so the server answers 404. A 404 records no error of its own,
    // which leaves the check with the general message.
    expect_error(check({server.url("/missing")}), UpdateErrorKind::NoReleaseFound,
                 "Could not fetch a valid release JSON from the remote");
}

TEST_F(Check, a_connection_failure_stays_recorded_through_a_later_404)
{
    // The refused connection records an error and the check goes on to the 404. Had the 404
    // replaced that error, the kind would be NoReleaseFound, as in the test above.
    std::string refused = "https://127.0.0.1:" + std::to_string(refused_port()) + "/latest.json";
    expect_error(check({refused, server.url("/missing")}), UpdateErrorKind::HttpClientError);
    EXPECT_EQ(requested_paths(), std::vector<std::string>{"/missing"});
}

TEST_F(Check, an_empty_200_body_fails_at_once)
{
    // The second endpoint holds a valid, newer manifest, so the error can only come from the check
    // giving up at the empty body.
    server.set_routes(
        {{"/empty", {{"body", ""}}},
         {"/latest.json", route({{"version", "9.0.0"}, {"url", "https://a.example/"}, {"signature", "s"}})}});
    expect_error(check({server.url("/empty"), server.url("/latest.json")}), UpdateErrorKind::HttpClientError);
    EXPECT_EQ(requested_paths(), std::vector<std::string>{"/empty"});

    // Text that is not JSON gives the same kind of error as an empty body. JSON that parses but
    // lacks the manifest's fields is treated differently, as the next test shows.
    server.set_routes({{"/html", {{"body", "<html></html>"}}}});
    expect_error(check({server.url("/html"), server.url("/latest.json")}), UpdateErrorKind::HttpClientError);
}

TEST_F(Check, json_that_is_not_a_manifest_moves_on_to_the_next_endpoint)
{
    // The first endpoint answers with an empty object, which is valid JSON but no manifest. The
    // check records that and asks the next endpoint, whose 0.3.0 is then offered.
    json manifest = {{"version", "0.3.0"}, {"url", "https://dl.example/flat"}, {"signature", "s"}};
    server.set_routes({{"/object", route(json::object())}, {"/latest.json", route(manifest)}});
    EXPECT_EQ(expect_offer(check({server.url("/object"), server.url("/latest.json")})).release.version, "0.3.0");

    // The manifest error stays recorded when the next endpoint has nothing.
    expect_error(check({server.url("/object"), server.url("/missing")}), UpdateErrorKind::InvalidManifest,
                 "missing field `version`");
}

// Two endpoints with scripted answers: what a first answer outside 2xx, or a
// first answer that does not arrive whole, does to the check.
TEST_F(Check, a_first_answer_is_judged_by_its_head_and_only_a_successful_one_by_its_body)
{
    // The second endpoint serves this manifest in each row, so an offer of 0.3.0 means that the
    // check moved past the first answer.
    const json valid = {{"version", "0.3.0"}, {"url", "https://dl.example/flat"}, {"signature", "s"}};
    struct Row {
        const char* what;
        json first;
        bool offered;  // else HttpClientError
        bool second_asked;
    };
    // A status outside 2xx settles the matter from the head, so a broken or endless body behind it
    // does no harm and the next endpoint is asked. After a 200 the body counts, and a body that
    // breaks off or exceeds the limit ends the check. The literal `1LL << 40` needs the long long,
    // since the shift would not fit a 32-bit int.
    const Row rows[] = {
        {"404 with a body that never ends", {{"status", 404}, {"endless", true}}, true, true},
        {"404 cut off mid-body", {{"status", 404}, {"bodyBytes", 1 << 20}, {"cutAfter", 1000}}, true, true},
        {"500 announcing more than it sends",
         {{"status", 500}, {"endless", true}, {"announceLength", 1LL << 40}},
         true,
         true},
        {"200 cut off mid-body", {{"body", valid.dump()}, {"cutAfter", 10}}, false, false},
        {"200 whose body never ends", {{"endless", true}}, false, false},
        {"200 announcing more than a feed may send",
         {{"endless", true}, {"announceLength", update::max_feed_body_bytes + 1}},
         false,
         false},
    };
    for (const Row& row : rows) {
        server.set_routes({{"/first", row.first}, {"/latest.json", route(valid)}});
        // The log grows across the rows, so its length is noted before each check. Rows one to
        // three add two requests each and the later ones add one, so `before` is 0, 2, 4, 6, 7 and
        // 8.
        auto before = server.requests().size();
        auto start = std::chrono::steady_clock::now();
        auto result = check({server.url("/first"), server.url("/latest.json")});
        // Guards against a check that reaches the right result only after waiting for a body that
        // does not end, for instance by way of a timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << row.what;
        if (row.offered)
            EXPECT_EQ(expect_offer(result).release.version, "0.3.0") << row.what;
        else
            expect_error(result, UpdateErrorKind::HttpClientError);
        auto paths = requested_paths();
        // Drops the requests of earlier rows and leaves those of this check. The cast is there
        // because iterator arithmetic takes a signed offset.
        paths.erase(paths.begin(), paths.begin() + static_cast<std::ptrdiff_t>(before));
        const std::vector<std::string> expected =
            row.second_asked ? std::vector<std::string>{"/first", "/latest.json"} : std::vector<std::string>{"/first"};
        EXPECT_EQ(paths, expected) << row.what;
    }
}

TEST_F(Check, a_404_cut_off_keeps_the_error_recorded_before_it)
{
    std::string refused = "https://127.0.0.1:" + std::to_string(refused_port()) + "/latest.json";
    server.set_routes({{"/cut", {{"status", 404}, {"bodyBytes", 1 << 20}, {"cutAfter", 1000}}}});
    auto result = check({refused, server.url("/cut")});
    expect_error(result, UpdateErrorKind::HttpClientError);
    // Both endpoints fail, so the kind alone would not tell whose error was kept. The refused URL
    // in the message, with its own port, shows that it is the first one.
    EXPECT_NE(result.error().message.find(refused), std::string::npos) << result.error().message;
}

TEST_F(Check, a_feed_body_of_exactly_the_limit_is_read_and_one_byte_more_is_refused)
{
    json manifest = {{"version", "0.3.0"}, {"url", "https://dl.example/flat"}, {"signature", "s"}, {"padding", ""}};
    // The serialised size with empty padding. The letter p needs no escaping in JSON, so each one
    // adds exactly one byte, and padding of the limit minus `bare` brings the document to the
    // limit itself.
    const std::size_t bare = manifest.dump().size();
    manifest["padding"] = std::string(update::max_feed_body_bytes - bare, 'p');
    // Stops the test if the arithmetic is off, since otherwise the boundary would be missed
    // without notice.
    ASSERT_EQ(manifest.dump().size(), update::max_feed_body_bytes);
    EXPECT_EQ(expect_offer(check_manifest(manifest)).release.version, "0.3.0");

    manifest["padding"] = std::string(update::max_feed_body_bytes - bare + 1, 'p');
    // The limit must hold in both cases: when the answer states its length, so the excess shows
    // before the body is read, and when it does not, so the excess shows only by counting the
    // bytes as they arrive.
    for (bool announced : {true, false}) {
        json answer = route(manifest);
        answer["noLength"] = !announced;
        server.set_routes({{"/latest.json", answer}});
        auto result = check({server.url("/latest.json")});
        expect_error(result, UpdateErrorKind::HttpClientError);
        EXPECT_NE(result.error().message.find("1048576 bytes"), std::string::npos) << result.error().message;
    }
}

// The shell must not grow with a feed whose body never ends.
TEST_F(Check, an_endless_feed_body_leaves_memory_bounded)
{
    server.set_routes({{"/latest.json", {{"endless", true}}}});
    expect_error(check({server.url("/latest.json")}), UpdateErrorKind::HttpClientError);
    // The figure is in KiB, so 256 * 1024 stands for 256 MiB. That is far above the 1 MiB feed
    // limit and leaves room for the rest of the test process, yet a check that stored an endless
    // body would pass it.
    EXPECT_LT(test_support::peak_resident_kib(), 256 * 1024) << "peak resident memory in KiB";
}

TEST_F(Check, an_answer_giving_the_version_twice_is_an_invalid_manifest_and_not_the_later_version)
{
    // The body is written by hand because a json object cannot hold the same key twice. The two
    // versions expose either way of ignoring the duplicate: keeping the last would offer 9.0.0,
    // and keeping the first would find 0.1.0 older than 0.2.5 and offer nothing.
    server.set_routes({{"/twice", {{"body", R"({"version": "0.1.0", "version": "9.0.0", "url": "https://dl.example/a",
                                              "signature": "s"})"}}}});
    expect_error(check({server.url("/twice")}), UpdateErrorKind::InvalidManifest, "duplicate field `version`");
}

TEST_F(Check, a_leading_v_is_accepted_and_dropped)
{
    // The offer is returned by value, and binding it to a const reference keeps that temporary
    // alive to the end of the test. Other tests here do the same.
    const auto& offer = expect_offer(check_manifest({{"version", "v0.3.0"}, {"platforms", {{"linux-x86_64", entry}}}}));
    EXPECT_EQ(offer.release.version, "0.3.0");
    EXPECT_EQ(offer.release.current_version, "0.2.5");

    // A capital V is not dropped. The expected text is taken from the version parser itself, so
    // the manifest error must pass the parser's message on unchanged.
    expect_error(check_manifest({{"version", "V0.3.0"}, {"platforms", {{"linux-x86_64", entry}}}}),
                 UpdateErrorKind::InvalidManifest, base::Version::parse("V0.3.0").error());
}

TEST_F(Check, platforms_win_over_a_top_level_url)
{
    // The top-level url and signature are complete and would do as a flat manifest, so the test
    // shows a preference and not a fallback.
    const auto& offer = expect_offer(check_manifest(
        {{"version", "0.3.0"},
         {"url", "https://top.example/ignored"},
         {"signature", "top"},
         {"platforms", {{"linux-x86_64-appimage", {{"url", "https://dl.example/app"}, {"signature", "app"}}}}}}));
    EXPECT_EQ(offer.release.download_url.href(), "https://dl.example/app");
    EXPECT_EQ(offer.release.signature, "app");
}

TEST_F(Check, the_block_map_of_the_chosen_entry_comes_with_the_offer)
{
    // Both keys fit this installation, and the more specific one must win. The json type sorts its
    // keys, so linux-x86_64 comes first in the text sent; the choice therefore does not follow the
    // order in the document.
    const auto& offer = expect_offer(check_manifest(
        {{"version", "0.3.0"},
         {"platforms",
          {{"linux-x86_64-appimage",
            {{"url", "https://dl.example/app"}, {"signature", "app"}, {"blockmap", "https://dl.example/app.blockmap"}}},
           {"linux-x86_64",
            {{"url", "https://dl.example/any"}, {"signature", "any"}, {"blockmap", "https://x/m"}}}}}}));
    ASSERT_TRUE(offer.release.blockmap_url);
    EXPECT_EQ(offer.release.blockmap_url->href(), "https://dl.example/app.blockmap");
    // Without a block map in the entry the offer is still made, and the field stays empty.
    const auto& without = expect_offer(check_manifest(
        {{"version", "0.3.0"},
         {"platforms", {{"linux-x86_64-appimage", {{"url", "https://dl.example/app"}, {"signature", "app"}}}}}}));
    EXPECT_FALSE(without.release.blockmap_url);
}

TEST_F(Check, the_flat_form_serves_this_installation)
{
    // Sets every field that the flat form is tested with, so that one offer can show the release
    // fields, the unchanged document and the caller's own settings and installation all arriving
    // together.
    json manifest = {{"version", "0.3.0"},
                     {"notes", "Faster transcription"},
                     {"pub_date", "2024-05-01T12:00:00Z"},
                     {"url", "https://dl.example/flat"},
                     {"signature", "ZmxhdA=="}};
    const auto& offer = expect_offer(check_manifest(manifest));
    EXPECT_EQ(offer.release.download_url.href(), "https://dl.example/flat");
    EXPECT_EQ(offer.release.signature, "ZmxhdA==");
    EXPECT_EQ(offer.release.notes, "Faster transcription");
    EXPECT_EQ(offer.release.pub_date, "2024-05-01T12:00:00Z");
    EXPECT_EQ(offer.release.raw_json, manifest);
    EXPECT_EQ(offer.release.target, "linux");
    EXPECT_EQ(offer.installation.app_name, "Tallyvox");
    EXPECT_EQ(offer.installation.path, "/home/user/Tallyvox.AppImage");
    EXPECT_EQ(offer.installation.process_args, (std::vector<std::string>{"/opt/tallyvox/tallyvox", "--flag"}));
    EXPECT_EQ(offer.settings.pubkey, "UFVCS0VZ");
    EXPECT_FALSE(offer.request.timeout.has_value());
}

TEST_F(Check, the_generic_linux_key_serves_this_installation)
{
    const auto& offer = expect_offer(check_manifest(
        {{"version", "0.3.0"},
         {"platforms", {{"linux-x86_64", {{"url", "https://dl.example/generic"}, {"signature", "g"}}}}}}));
    EXPECT_EQ(offer.release.download_url.href(), "https://dl.example/generic");
}

TEST_F(Check, a_key_for_another_package_kind_does_not_serve_and_the_candidates_are_listed)
{
    // The entry itself is complete, so the key is the sole reason for the failure. The message
    // lists the candidates in the order of preference, the AppImage key before the generic one.
    expect_error(check_manifest({{"version", "0.3.0"}, {"platforms", {{"linux-x86_64-deb", entry}}}}),
                 UpdateErrorKind::NoMatchingPlatform,
                 "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in "
                 "the response `platforms` object");
}

TEST_F(Check, a_broken_entry_for_another_platform_rejects_the_manifest)
{
    // The linux entry alone would be enough for an offer. All entries are parsed before one is
    // chosen, so the missing signature of the mac entry fails the whole manifest.
    expect_error(check_manifest({{"version", "0.3.0"},
                                 {"platforms",
                                  {{"linux-x86_64", entry}, {"darwin-aarch64", {{"url", "https://dl.example/mac"}}}}}}),
                 UpdateErrorKind::InvalidManifest, "missing field `signature`");
}

TEST_F(Check, the_same_version_without_this_platform_fails_and_with_it_offers_nothing)
{
    // 0.2.5 is not newer than the running 0.2.5, yet the result is an error and not "no update".
    // The platform is thus looked up before the versions are compared.
    expect_error(check_manifest({{"version", "0.2.5"}, {"platforms", {{"windows-x86_64", entry}}}}),
                 UpdateErrorKind::NoMatchingPlatform);
    expect_no_update(check_manifest({{"version", "0.2.5"}, {"platforms", {{"linux-x86_64", entry}}}}));
    expect_no_update(check_manifest({{"version", "0.2.4"}, {"platforms", {{"linux-x86_64", entry}}}}));
}

TEST_F(Check, build_metadata_alone_makes_a_release_newer)
{
    // Semantic versioning gives build metadata no weight in precedence, but the comparison here
    // does count it, so 0.2.5+1 is newer than 0.2.5.
    EXPECT_EQ(expect_offer(check_manifest({{"version", "0.2.5+1"}, {"platforms", {{"linux-x86_64", entry}}}}))
                  .release.version,
              "0.2.5+1");
    // A pre-release sorts before its release, so 0.2.6-beta.1 is not offered to an installation of
    // 0.2.6.
    expect_no_update(check_manifest({{"version", "0.2.6-beta.1"}, {"platforms", {{"linux-x86_64", entry}}}}, "0.2.6"));
}

TEST_F(Check, a_date_without_a_time_is_an_invalid_manifest)
{
    expect_error(
        check_manifest({{"version", "0.3.0"}, {"pub_date", "2024-05-01"}, {"platforms", {{"linux-x86_64", entry}}}}),
        UpdateErrorKind::InvalidManifest, "invalid value for `pub_date`: " + base::parse_rfc3339("2024-05-01").error());
}

TEST_F(Check, the_request_asks_for_json_with_the_product_token)
{
    // The manifest names the running version, because the test needs just one completed request
    // and not an offer.
    expect_no_update(check_manifest({{"version", "0.2.5"}, {"url", "https://a.example/"}, {"signature", "s"}}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["user-agent"], std::string(update::user_agent));
}

TEST_F(Check, an_accept_header_of_the_caller_is_kept)
{
    server.set_routes(
        {{"/latest.json", route({{"version", "0.2.5"}, {"url", "https://a.example/"}, {"signature", "s"}})}});
    auto in = inputs();
    // The caller's header replaces the default value for the same name. The server logs header
    // names in lower case, which is why X-Channel is read back as x-channel below.
    in.request.headers = {{"accept", "application/vnd.feed+json"}, {"X-Channel", "beta"}};
    expect_no_update(check(settings_for({server.url("/latest.json")}), std::move(in)));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/vnd.feed+json");
    EXPECT_EQ(requests[0]["headers"]["x-channel"], "beta");
}

TEST_F(Check, placeholders_in_the_endpoint_are_filled_in)
{
    // The plus sign of the version is escaped as %2B, since a bare one can be read as a space. The
    // route is given without a query, while the logged path below includes it.
    server.set_routes({{"/linux/x86_64/0.2.5%2Bb.1",
                        route({{"version", "0.3.0"}, {"url", "https://a.example/"}, {"signature", "s"}})}});
    auto result = check({server.url("/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}")}, "0.2.5+b.1");
    expect_offer(result);
    EXPECT_EQ(requested_paths(), std::vector<std::string>{"/linux/x86_64/0.2.5%2Bb.1?kind=appimage"});
}

TEST_F(Check, an_untrusted_certificate_fails_unless_accepted)
{
    // A second server whose certificate does not come from the test CA, so the CA set up for the
    // suite does not help here.
    test_support::TestServer untrusted({.cert = test_support::ServerCert::SelfSigned});
    untrusted.set_routes(
        {{"/latest.json", route({{"version", "0.3.0"}, {"url", "https://a.example/"}, {"signature", "s"}})}});
    auto settings = settings_for({untrusted.url("/latest.json")});
    expect_error(check(settings, inputs()), UpdateErrorKind::HttpClientError);

    // The same settings and the same server as before; with just this flag changed, the check
    // succeeds.
    settings.dangerous_accept_invalid_certs = true;
    EXPECT_EQ(expect_offer(check(settings, inputs())).release.version, "0.3.0");
}

TEST_F(Check, a_redirect_to_plain_http_is_not_followed)
{
    // The plain server holds a valid, newer manifest, so following the redirect would lead to an
    // offer. Its empty request log shows that it was not even contacted.
    test_support::TestServer plain({.kind = test_support::ServerKind::Http});
    plain.set_routes(
        {{"/latest.json", route({{"version", "0.3.0"}, {"url", "https://a.example/"}, {"signature", "s"}})}});
    server.set_routes({{"/latest.json", {{"redirect", plain.url("/latest.json")}}}});
    expect_error(check({server.url("/latest.json")}), UpdateErrorKind::HttpClientError);
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(Check, the_proxy_settings_of_the_checker_apply)
{
    json manifest = {{"version", "0.3.0"}, {"url", "https://a.example/"}, {"signature", "s"}};
    server.set_routes({{"/latest.json", route(manifest)}});
    auto settings = settings_for({server.url("/latest.json")});

    auto in = inputs();
    // A proxy address that cannot be used must end in an error. The empty request log shows that
    // the check did not fall back to a direct connection.
    in.request.proxy = "not a proxy address";
    expect_error(check(settings, std::move(in)), UpdateErrorKind::HttpClientError);
    EXPECT_TRUE(server.requests().empty());

    test_support::TestServer proxy({.kind = test_support::ServerKind::Proxy});
    in = inputs();
    in.request.proxy = proxy.base_url();
    EXPECT_EQ(expect_offer(check(settings, std::move(in))).release.version, "0.3.0");
    // For an HTTPS endpoint the proxy sees one CONNECT and then passes the encrypted stream
    // through, so the feed request itself does not appear in its log.
    auto tunnels = proxy.requests();
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0]["method"], "CONNECT");

    // The no-proxy flag wins over a proxy from the environment.
    std::string dead_proxy = "http://127.0.0.1:" + std::to_string(refused_port());
    ::setenv("HTTPS_PROXY", dead_proxy.c_str(), 1);
    // First shows that the proxy from the environment is really used, for nothing listens on its
    // port. Without this step the success with `no_proxy` would prove nothing.
    expect_error(check(settings, inputs()), UpdateErrorKind::HttpClientError);
    in = inputs();
    in.request.no_proxy = true;
    // The result is kept and judged after the variable has been removed. The environment belongs
    // to the whole process, so HTTPS_PROXY would otherwise reach later tests.
    auto result = check(settings, std::move(in));
    ::unsetenv("HTTPS_PROXY");
    EXPECT_EQ(expect_offer(result).release.version, "0.3.0");
}

TEST_F(Check, a_custom_comparator_decides_what_is_newer)
{
    server.set_routes(
        {{"/latest.json", route({{"version", "0.2.5"}, {"url", "https://a.example/"}, {"signature", "s"}})}});
    auto in = inputs();
    // By the default rule an equal version offers nothing, so an offer here must come from the
    // comparator. The first condition also checks that the running version is passed as the first
    // argument.
    in.version_comparator = [](const base::Version& current, const update::ReleaseManifest& release) {
        return current.to_string() == "0.2.5" && release.version == current;
    };
    EXPECT_EQ(expect_offer(check(settings_for({server.url("/latest.json")}), std::move(in))).release.version, "0.2.5");
}

}  // namespace

// A manifest of 0.3.0 with a rollout, and a previous release when given.
json rollout_manifest(const json& rollout, std::optional<json> previous = std::nullopt)
{
    // Address, signature and notes differ from those of previous_release, and there is no
    // pub_date, so a test can tell from each field which of the two releases was offered.
    json manifest = {{"version", "0.3.0"},
                     {"notes", "Newest"},
                     {"platforms", {{"linux-x86_64", {{"url", "https://dl.example/new"}, {"signature", "bmV3"}}}}},
                     {"rollout", rollout}};
    // The key is left out altogether when no previous release is given, and is not written as
    // null.
    if (previous)
        manifest["previous"] = *previous;
    return manifest;
}

json previous_release(std::string_view version, const char* key = "linux-x86_64-appimage")
{
    return {{"version", version},
            {"notes", "Older"},
            {"pub_date", "2026-12-01T12:00:00Z"},
            {"platforms", {{key, {{"url", "https://dl.example/old"}, {"signature", "b2xk"}}}}}};
}

// Two machine ids on either side of the half of installations offered 0.3.0.
std::pair<std::string, std::string> ids_around_the_half()
{
    // The position depends on the version as well as on the machine id, so the ids found are good
    // only for a rollout of 0.3.0.
    const auto offered = base::Version::parse("0.3.0").value();
    std::optional<std::string> inside, outside;
    for (int i = 0; !inside || !outside; ++i) {
        // Builds ids of 32 characters, 24 letters and an eight-digit number; starting at
        // 10'000'000 keeps the number at eight digits. An id whose position is below 50 falls
        // inside a share of 50 percent. The loop runs until both sides have one, so both optionals
        // are set at the return.
        std::string id = std::string(24, 'a') + std::to_string(10'000'000 + i);
        (update::rollout_position(id, config::application_identifier, offered) < 50 ? inside : outside) = id;
    }
    return {*inside, *outside};
}

TEST_F(Check, an_installation_outside_the_share_is_judged_for_the_previous_release)
{
    using Clock = std::chrono::system_clock;
    const auto [inside, outside] = ids_around_the_half();
    // The fixed clock makes the schedule rows repeatable. A rollout of 14 days from 1 January ends
    // on 15 January at 00:00, eight hours before this moment, so it is complete, while one
    // starting on 1 February has not begun.
    const auto now = Clock::time_point(std::chrono::seconds(1'800'000'000));  // 2027-01-15T08:00:00Z
    struct Row {
        const char* name;
        json manifest;
        std::optional<std::string> machine_id;
        std::optional<std::string> offered;  // none: nothing offered
        std::optional<UpdateErrorKind> error;
    };
    // The ids are paired against expectation at the extremes: the id beyond the half is offered
    // 0.3.0 at 100 percent, and the one within it is not at 0. Without a machine id an
    // installation counts as outside until the share is full, so 99 percent gives it the previous
    // release. An explicit percent of 0 overrides even a schedule that has run out.
    const Row rows[] = {
        {"inside at 100", rollout_manifest({{"percent", 100}}, previous_release("0.2.6")), outside, "0.3.0"},
        {"outside at 0, previous newer", rollout_manifest({{"percent", 0}}, previous_release("0.2.6")), inside,
         "0.2.6"},
        {"outside at 0, previous the same", rollout_manifest({{"percent", 0}}, previous_release("0.2.5")), inside},
        {"outside at 0, previous older", rollout_manifest({{"percent", 0}}, previous_release("v0.2.4")), inside},
        {"outside at 0, no previous", rollout_manifest({{"percent", 0}}), inside},
        // Every rule of the top level holds for the previous release: here an entry for this installation.
        {"outside at 0, previous for .deb only",
         rollout_manifest({{"percent", 0}}, previous_release("0.2.6", "linux-x86_64-deb")), inside, std::nullopt,
         UpdateErrorKind::NoMatchingPlatform},
        {"inside at 50", rollout_manifest({{"percent", 50}}, previous_release("0.2.6")), inside, "0.3.0"},
        {"outside at 50", rollout_manifest({{"percent", 50}}, previous_release("0.2.6")), outside, "0.2.6"},
        {"no machine id at 99", rollout_manifest({{"percent", 99}}, previous_release("0.2.6")), std::nullopt, "0.2.6"},
        {"no machine id at 100", rollout_manifest({{"percent", 100}}, previous_release("0.2.6")), std::nullopt,
         "0.3.0"},
        {"a schedule not started", rollout_manifest({{"start", "2027-02-01T00:00:00Z"}, {"days", 1}}), inside},
        {"a schedule over", rollout_manifest({{"start", "2027-01-01T00:00:00Z"}, {"days", 14}}), std::nullopt, "0.3.0"},
        {"a schedule halted", rollout_manifest({{"start", "2027-01-01T00:00:00Z"}, {"days", 14}, {"percent", 0}}),
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto in = inputs();
        // Both functions capture copies, so the checker can call them without depending on the
        // row.
        in.machine_id = [id = row.machine_id] { return id; };
        in.clock = [now] { return now; };
        server.set_routes({{"/latest.json", route(row.manifest)}});
        auto result = check(settings_for({server.url("/latest.json")}), std::move(in));
        // A row with neither an error nor a version expects a check that succeeds and offers
        // nothing.
        if (row.error) {
            expect_error(result, *row.error);
        } else if (!row.offered) {
            expect_no_update(result);
        } else {
            const auto& offer = expect_offer(result);
            EXPECT_EQ(offer.release.version, *row.offered);
            const bool previous = *row.offered != "0.3.0";
            EXPECT_EQ(offer.release.download_url.href(),
                      previous ? "https://dl.example/old" : "https://dl.example/new");
            EXPECT_EQ(offer.release.signature, previous ? "b2xk" : "bmV3");
            EXPECT_EQ(offer.release.notes, previous ? "Older" : "Newest");
            // The newest release has no date, so an empty value there also shows that the date of
            // the previous release did not leak into it.
            EXPECT_EQ(offer.release.pub_date,
                      previous ? std::optional<std::string>("2026-12-01T12:00:00Z") : std::nullopt);
            EXPECT_EQ(offer.release.raw_json, row.manifest) << "the answer as it came";
        }
    }
}

TEST_F(Check, the_machine_id_is_read_only_for_a_manifest_with_a_rollout)
{
    // Counts across both checks, so the 1 expected at the end belongs to the second check alone.
    // The lambdas hold a reference to this local, which outlives the checkers they are given to.
    int reads = 0;
    auto counted = [&] {
        auto in = inputs();
        in.machine_id = [&reads] {
            ++reads;
            return std::optional<std::string>();
        };
        return in;
    };
    server.set_routes({{"/latest.json", route({{"version", "0.3.0"}, {"platforms", {{"linux-x86_64", entry}}}})}});
    expect_offer(check(settings_for({server.url("/latest.json")}), counted()));
    EXPECT_EQ(reads, 0);
    // The id is read even at 100 percent, where it cannot change the outcome: the function returns
    // none and 0.3.0 is still offered.
    server.set_routes({{"/latest.json", route(rollout_manifest({{"percent", 100}}))}});
    expect_offer(check(settings_for({server.url("/latest.json")}), counted()));
    EXPECT_EQ(reads, 1);
}

// The binding of the previous release's package is judged against the
// previous version, the one offered, as for any offered release.
TEST_F(Check, the_previous_release_is_offered_with_its_own_signature_and_its_binding_holds_for_its_version)
{
    test_support::MinisignKey key;
    const std::string package = "Tallyvox 0.2.6";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
    // Signs the package with `comment` and encodes the whole signature text in base64, the form in
    // which the manifest carries it. The package bytes serve just for signing; no download is set
    // up.
    auto signed_as = [&](const std::string& comment) {
        const std::string text = key.signature_text(bytes, test_support::SignatureMode::Prehashed, comment);
        return base::base64_encode(text);
    };
    // The second comment names 0.3.0, the version at the top of the same manifest. It must not
    // bind, because the release actually offered is 0.2.6.
    for (const auto& [comment, binds] : {std::pair<std::string, bool>{"Tallyvox 0.2.6 Tallyvox-0.2.6.AppImage", true},
                                         {"Tallyvox 0.3.0 Tallyvox-0.3.0.AppImage", false}}) {
        SCOPED_TRACE(comment);
        json previous = previous_release("0.2.6");
        previous["platforms"]["linux-x86_64-appimage"]["signature"] = signed_as(comment);
        auto in = inputs();
        in.machine_id = [] { return std::optional<std::string>("0123456789abcdef0123456789abcdef"); };
        // A share of 0 percent puts the installation outside whatever its id, so the previous
        // release is the one judged.
        server.set_routes({{"/latest.json", route(rollout_manifest({{"percent", 0}}, previous))}});
        const auto& offer = expect_offer(check(settings_for({server.url("/latest.json")}), std::move(in)));
        EXPECT_EQ(offer.release.version, "0.2.6");
        // The check makes the offer in both cases. Whether the signature's comment matches the
        // offered version is decided by this separate call.
        EXPECT_EQ(update::check_signed_release(offer).has_value(), binds);
    }
}
