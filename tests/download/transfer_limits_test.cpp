// The time limits of the update service's transfers: a feed, a block map, a
// range or a package that stalls or trickles ends the transfer within its
// window, and a map that claims far more than the package holds does not make
// the shell allocate it. The windows are shortened as the test builds allow,
// so that each case takes seconds, not the shipped half minute.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "base/base64.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/minisign_key.h"
#include "tests/support/offered_update.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_servers.h"
#include "update/blockmap_writer.h"
#include "update/checker.h"
#include "update/client.h"
#include "update/download.h"
#include "update/range_download.h"

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::MinisignKey;
using test_support::TestServer;

namespace {

namespace fs = std::filesystem;

constexpr update::TransferLimits short_limits{.low_speed = {.bytes_per_second = 1024, .window = 2s},
                                              .feed_deadline = 4s};
// What a run may take beyond the window: the start of the transfer, and a
// loaded machine.
constexpr auto slack = 4s;
// libcurl judges the speed by its average over the last few seconds (up to
// five), so after a burst the window starts only once that average has sunk.
constexpr auto averaging = 5s;

class TransferLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        update::set_transfer_limits_for_tests(short_limits);
        test_support::trust_test_ca();
        test_support::clear_proxy_environment();
    }
    void TearDown() override { update::set_transfer_limits_for_tests(update::shipped_transfer_limits); }
};

TEST(TransferLimitsShipped, every_transfer_gives_up_below_1_KiB_a_second_for_30_seconds_and_the_feed_after_60)
{
    EXPECT_EQ(update::shipped_transfer_limits.low_speed.bytes_per_second, 1024u);
    EXPECT_EQ(update::shipped_transfer_limits.low_speed.window, 30s);
    EXPECT_EQ(update::shipped_transfer_limits.feed_deadline, 60s);
    // Unless a test build sets others, they are in force, on every request.
    EXPECT_EQ(update::transfer_limits().low_speed.window, 30s);
    auto request = update::client_request("https://127.0.0.1/x", {}, update::ClientSettings{});
    ASSERT_TRUE(request);
    EXPECT_EQ(request->low_speed.bytes_per_second, 1024u);
    EXPECT_EQ(request->low_speed.window, 30s);
    EXPECT_EQ(update::feed_time_limit(std::nullopt), 60s);
    EXPECT_EQ(update::feed_time_limit(10s), 10s) << "a shorter configured time-out stays";
    EXPECT_EQ(update::feed_time_limit(100s), 60s);
}

struct FeedCase {
    const char* name;
    json route;
    std::chrono::seconds limit;  // the limit that ends it
};
void PrintTo(const FeedCase& c, std::ostream* out)
{
    *out << c.name;
}

class FeedLimit : public TransferLimits, public ::testing::WithParamInterface<FeedCase> {};

TEST_P(FeedLimit, ends_the_check_with_an_error_within_the_limit)
{
    TestServer server({.routes = {{"/latest.json", GetParam().route}}});
    update::UpdateSettings settings;
    settings.endpoints.push_back(base::Url::parse(server.url("/latest.json")).value());
    auto checker = update::build_update_checker(
        settings, {.current_version = base::Version::parse("0.2.5").value(), .executable_path = "/opt/tallyvox"});
    ASSERT_TRUE(checker) << checker.error().message;
    const auto start = std::chrono::steady_clock::now();
    auto result = update::check(*checker);
    const auto spent = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, update::UpdateErrorKind::HttpClientError) << result.error().message;
    EXPECT_GE(spent, GetParam().limit - 500ms);
    EXPECT_LT(spent, GetParam().limit + slack) << result.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, FeedLimit,
    ::testing::Values(
        // An announced body of which nothing comes.
        FeedCase{"stalled_after_its_head", {{"body", "{\"version\": \"0.3.0\"}"}, {"stallAfter", 0}}, 2s},
        FeedCase{"one_byte_a_second", {{"body", std::string(4096, ' ') + "{}"}, {"trickle", 1}}, 2s},
        // Fast enough for the low-speed limit, yet it would take minutes: the
        // deadline ends it.
        FeedCase{"a_body_that_takes_minutes_at_2_KiB_a_second", {{"endless", true}, {"trickle", 2048}}, 4s}),
    [](const auto& info) { return std::string(info.param.name); });

constexpr std::size_t package_size = 3 * 1024 * 1024 + 5;

class PackageLimit : public TransferLimits {
protected:
    static void SetUpTestSuite()
    {
        key_ = new MinisignKey();
        package_ = test_support::generated_body(package_size);
    }
    static void TearDownTestSuite()
    {
        delete key_;
        key_ = nullptr;
    }
    update::OfferedUpdate offered(const TestServer& server, bool with_map) const
    {
        return test_support::offered_update({
            .url = server.url("/pkg"),
            .blockmap_url = with_map ? std::optional(server.url("/pkg.blockmap")) : std::nullopt,
            .signature = key_->signature_base64(package_),
            .pubkey = key_->pubkey_base64(),
            .installed = installed_,
        });
    }
    void SetUp() override
    {
        TransferLimits::SetUp();
        installed_ = dir_.path() / "Tallyvox.AppImage";
        test_support::write_file(installed_, std::string("installed"));
    }

    test_support::TempDir dir_;
    fs::path installed_;
    static inline MinisignKey* key_ = nullptr;
    static inline std::vector<std::uint8_t> package_;
};

TEST_F(PackageLimit, a_package_that_stalls_or_trickles_is_given_up_on_within_the_window)
{
    for (const json& slow : {json{{"stallAfter", 100'000}}, json{{"trickle", 1}}}) {
        SCOPED_TRACE(slow.dump());
        json route = {{"bodyBytes", package_size}};
        route.update(slow);
        TestServer server({.routes = {{"/pkg", route}}});
        const auto start = std::chrono::steady_clock::now();
        auto bytes = update::download_update(offered(server, false), nullptr, nullptr);
        const auto spent = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().kind, update::UpdateErrorKind::HttpClientError);
        EXPECT_NE(bytes.error().message.find("too slow"), std::string::npos) << bytes.error().message;
        EXPECT_LT(spent, short_limits.low_speed.window + averaging + slack);
    }
}

TEST_F(PackageLimit, a_stalled_block_map_and_stalled_ranges_each_end_within_the_window_then_the_whole_download_does)
{
    const json map_route = {{"bodyBytes", 100'000}, {"stallAfter", 10}};
    const json package_route = {{"bodyBytes", package_size}, {"ranges", true}, {"stallAfter", 0}};
    TestServer server({.routes = {{"/pkg", package_route}, {"/pkg.blockmap", map_route}}});
    std::vector<std::string> fallbacks;
    const auto start = std::chrono::steady_clock::now();
    auto bytes = update::download_update(offered(server, true), nullptr, nullptr,
                                         {.on_fallback = [&](std::string_view why) { fallbacks.emplace_back(why); }});
    const auto spent = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(bytes);
    ASSERT_EQ(fallbacks.size(), 1u);
    EXPECT_NE(fallbacks[0].find("too slow"), std::string::npos) << fallbacks[0];
    EXPECT_LT(spent, 2 * short_limits.low_speed.window + slack);
}

// An unsigned map may claim any length: the shell holds what arrives, not
// what is claimed.
TEST_F(PackageLimit, a_map_claiming_1_GiB_then_a_stall_leaves_memory_near_what_arrived)
{
    update::BlockMap claimed{.package_length = update::max_blockmap_package_length};
    std::mt19937_64 random(5);
    for (std::uint64_t at = 0; at < claimed.package_length; at += update::chunking_parameters.max_size) {
        update::Chunk chunk{.offset = at, .length = update::chunking_parameters.max_size};
        for (auto& byte : chunk.hash)
            byte = static_cast<std::uint8_t>(random());
        claimed.chunks.push_back(chunk);
    }
    const auto map = update::encode_blockmap(claimed);
    ASSERT_LT(map.size(), 200'000u);
    test_support::write_file(dir_.path() / "claimed.blockmap", map);
    // The ranges asked for exist on this server (its body is as long as the
    // claim), but after the first bytes nothing more comes.
    const json package_route = {
        {"bodyBytes", update::max_blockmap_package_length}, {"ranges", true}, {"stallAfter", 1000}};
    TestServer server({.routes = {{"/pkg", package_route},
                                  {"/pkg.blockmap", {{"bodyFile", (dir_.path() / "claimed.blockmap").string()}}}}});
    const long before_kib = test_support::peak_resident_kib();
    ASSERT_GT(before_kib, 0);
    auto bytes = update::download_update(offered(server, true), nullptr, nullptr);
    ASSERT_FALSE(bytes);
    const long grown_kib = test_support::peak_resident_kib() - before_kib;
    std::cout << "peak resident memory grew by " << grown_kib << " KiB\n";
    EXPECT_LT(grown_kib, static_cast<long>((package_size + (64u << 20)) / 1024));
}

}  // namespace
