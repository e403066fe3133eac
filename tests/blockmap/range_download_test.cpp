/*
 * Checks how missing chunks become Range requests, and how update::download_update builds a new
 * package out of the installed file and the chunks it fetches. The planning tests work on small
 * maps without a network. The RangeUpdate tests write a package and its block map to a temporary
 * directory, start a TestServer over those files, run the update, and look at the bytes returned,
 * the AssembleReport and the server's own list of requests. Packages, key and signatures are built
 * once for a suite and shared, so a test that wants another package writes its own files over the
 * served ones.
 */
#include "update/range_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "base/base64.h"
#include "tests/blockmap/random_bytes.h"
#include "tests/support/environment.h"
#include "tests/support/minisign_key.h"
#include "tests/support/offered_update.h"
#include "tests/support/test_servers.h"
#include "update/blockmap_writer.h"

using nlohmann::json;
using test_support::MinisignKey;
using test_support::TestServer;
using update::ByteRange;

namespace {

namespace fs = std::filesystem;

using blockmap_tests::random_bytes;

// Lays the chunks end to end, package_length serving as the offset of the next one: 10, 20 and 30
// start at 0, 10 and 30 and leave a length of 60. The hashes stay unset, so such a map will do for
// planning but not for assembling.
update::BlockMap map_of_lengths(std::initializer_list<std::uint32_t> lengths)
{
    update::BlockMap map;
    for (std::uint32_t length : lengths) {
        map.chunks.push_back({.offset = map.package_length, .length = length});
        map.package_length += length;
    }
    return map;
}

// missing holds one flag for each chunk. In expected the outer list is the requests and the inner
// one their ranges, written as offset, length, first chunk and number of chunks.
struct PlanCase {
    const char* name;
    std::vector<bool> missing;
    std::size_t per_request;
    std::vector<std::vector<ByteRange>> expected;
};
void PrintTo(const PlanCase& c, std::ostream* out)
{
    *out << c.name;
}

class RangePlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(RangePlan, merges_adjacent_missing_chunks_and_bounds_the_ranges_of_a_request)
{
    // Chunks of 10, 20, 30, 40 and 50 bytes at 0, 10, 30, 60 and 100.
    const auto map = map_of_lengths({10, 20, 30, 40, 50});
    EXPECT_EQ(update::plan_range_requests(map, GetParam().missing, GetParam().per_request), GetParam().expected);
}

// A run of missing chunks is one range: chunks 3 and 4 start at 60 and hold 40 + 50 bytes, hence
// {60, 90, 3, 2}. With nothing missing the plan has no request at all, not one empty request.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangePlan,
    ::testing::Values(
        PlanCase{"nothing_missing", {false, false, false, false, false}, 32, {}},
        PlanCase{"everything_missing_is_one_range", {true, true, true, true, true}, 32, {{{0, 150, 0, 5}}}},
        PlanCase{"two_runs", {true, true, false, true, true}, 32, {{{0, 30, 0, 2}, {60, 90, 3, 2}}}},
        PlanCase{"single_chunks_apart", {false, true, false, true, false}, 32, {{{10, 20, 1, 1}, {60, 40, 3, 1}}}},
        PlanCase{"the_last_chunk", {false, false, false, false, true}, 32, {{{100, 50, 4, 1}}}},
        // Three ranges, at most two per request.
        PlanCase{"more_ranges_than_a_request_takes",
                 {true, false, true, false, true},
                 2,
                 {{{0, 10, 0, 1}, {30, 30, 2, 1}}, {{100, 50, 4, 1}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RangeHeader, lists_each_range_by_its_first_and_last_byte)
{
    // The last byte is inclusive, so offset 60 and length 90 end at 60 + 90 - 1 = 149.
    const std::vector<ByteRange> ranges{{0, 10, 0, 1}, {60, 90, 3, 2}};
    EXPECT_EQ(update::range_header_value(ranges), "bytes=0-9,60-149");
}

// The edits in the fixture and the tests use fixed offsets, up to about 2,850,100 for the last of
// the ten, so the package must not become shorter than that.
constexpr std::size_t package_size = 3 * 1024 * 1024 + 777;

// An installed AppImage (random bytes will do: nothing here runs it), the
// next release made from it by a few edits, both signed, and a server that
// answers Range requests for the new one.
class RangeUpdate : public ::testing::Test {
protected:
    // GoogleTest calls this once for each suite, and the parameterised classes derived from this
    // one are suites of their own, so the static members are filled again for each of them. For
    // that reason every member is assigned afresh before anything is added to it.
    static void SetUpTestSuite()
    {
        key_ = new MinisignKey();
        old_ = random_bytes(package_size, 11);
        new_ = old_;
        // Changed bytes in the middle and bytes inserted near the end: two
        // runs of new chunks, each fetched with a range of its own.
        for (std::size_t i = 0; i < 3000; ++i)
            new_[1'000'000 + i] ^= 0x5A;
        const auto inserted = random_bytes(5000, 12);
        // The last 200,000 bytes move 5,000 further on, so the installed file still has them but
        // at another offset than the new package.
        new_.insert(new_.end() - 200'000, inserted.begin(), inserted.end());
        signature_ = key_->signature_base64(new_);
        // Ten edits far apart: more runs than requests in flight, so they are
        // asked for several to a request.
        spread_ = old_;
        // The edits start at 150,000, 450,000 and so on up to 2,850,000. XOR with a value other
        // than zero changes every byte it touches.
        for (std::size_t edit = 0; edit < 10; ++edit)
            for (std::size_t i = 0; i < 100; ++i)
                spread_[150'000 + edit * 300'000 + i] ^= 0x3C;
        spread_signature_ = key_->signature_base64(spread_);
    }
    static void TearDownTestSuite()
    {
        delete key_;
        key_ = nullptr;
    }

    // The CA and the proxy settings come before any request of the test, since the server is
    // reached over https and has to be reached directly. The two served files have fixed names,
    // which tests overwrite to offer another package.
    void SetUp() override
    {
        test_support::trust_test_ca();
        test_support::clear_proxy_environment();
        installed_ = dir_.path() / "Tallyvox.AppImage";
        test_support::write_file(installed_, old_);
        write("new.AppImage", new_);
        write("new.blockmap", update::encode_blockmap(update::make_blockmap(new_)));
    }

    fs::path write(const std::string& name, std::span<const std::uint8_t> bytes)
    {
        test_support::write_file(dir_.path() / name, bytes);
        return dir_.path() / name;
    }

    // Merges package_extra over the package's route, so a test can switch ranges off or add keys
    // such as oneRange and rangeFile. The routes hold file paths, not contents, and blockmap names
    // a file in dir_ that the test has written.
    json routes(json package_extra = {{"ranges", true}}, std::string blockmap = "new.blockmap")
    {
        json package = {{"bodyFile", (dir_.path() / "new.AppImage").string()}};
        package.update(package_extra);
        return {{"/pkg", package}, {"/pkg.blockmap", {{"bodyFile", (dir_.path() / blockmap).string()}}}};
    }

    // The signature covers new_ alone. A test that serves other bytes through download_update has
    // to replace it in the returned offer; without a map the offer has no blockmap_url.
    update::OfferedUpdate offered(const TestServer& server, bool with_map = true) const
    {
        return test_support::offered_update({
            .url = server.url("/pkg"),
            .blockmap_url = with_map ? std::optional(server.url("/pkg.blockmap")) : std::nullopt,
            .signature = signature_,
            .pubkey = key_->pubkey_base64(),
            .installed = installed_,
        });
    }

    // What the server was asked, as "path Range" lines ("-" for none).
    static std::vector<std::string> asked(const TestServer& server)
    {
        std::vector<std::string> lines;
        for (const auto& request : server.requests()) {
            const auto& headers = request.at("headers");
            // Notes just that a Range header was there and not its value, because the offsets
            // depend on where the chunker cuts.
            lines.push_back(request.at("path").get<std::string>() + " " + (headers.contains("range") ? "bytes" : "-"));
        }
        return lines;
    }

    test_support::TempDir dir_;
    fs::path installed_;
    static inline MinisignKey* key_ = nullptr;
    static inline std::vector<std::uint8_t> old_, new_, spread_;
    static inline std::string signature_, spread_signature_;

    // Serves the ten-edit release instead of the two-edit one.
    update::OfferedUpdate serve_spread(const TestServer& server)
    {
        // Replaces the files behind the routes, so it can be called with a server that is already
        // running as long as nothing has been requested yet.
        write("new.AppImage", spread_);
        write("new.blockmap", update::encode_blockmap(update::make_blockmap(spread_)));
        auto u = offered(server);
        // offered has put in the signature of new_, which does not cover these bytes.
        u.release.signature = spread_signature_;
        return u;
    }
};

TEST_F(RangeUpdate, the_new_package_is_assembled_from_the_installed_file_and_the_missing_chunks_only)
{
    TestServer server({.routes = routes()});
    update::AssembleReport report;
    auto assembled = update::assemble_from_blockmap(offered(server), &report);
    ASSERT_TRUE(assembled) << assembled.error();
    EXPECT_TRUE(*assembled == new_) << "the assembled bytes are the new package";
    EXPECT_EQ(report.requests, 3u) << "the map and one request for each run, together";
    EXPECT_GE(report.chunks_fetched, 2u);
    EXPECT_LE(report.chunks_fetched, 20u);
    EXPECT_GT(report.chunks_reused, 300u);

    // Entry 0 is the block map, since no range can be planned before it has been read; the ranges
    // follow from entry 1, in whichever order they were answered.
    const auto sent = server.wait_sent(3);
    ASSERT_EQ(sent.size(), 3u);
    std::uint64_t range_bytes = 0;
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].at("status"), 206);
        range_bytes += sent[i].at("bytes").get<std::uint64_t>();
    }
    // The report counts the package bytes and leaves the map out, as the sum skips it as well.
    EXPECT_EQ(range_bytes, report.bytes_fetched);
    EXPECT_LT(range_bytes, new_.size() / 5) << "only the chunks around the two edits travel";
    // Every request carries what the whole download would: the product token and Accept.
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.at("headers").at("user-agent"), std::string(update::user_agent));
        EXPECT_EQ(request.at("headers").at("accept"), "application/octet-stream");
    }
}

struct OneRangeCase {
    const char* name;
    const char* answer;  // the host's answer to several ranges: "whole" (200) or "416"
};
void PrintTo(const OneRangeCase& c, std::ostream* out)
{
    *out << c.name;
}

class OneRangeHost : public RangeUpdate, public ::testing::WithParamInterface<OneRangeCase> {};

// The host does not serve several ranges at once but is still worth asking: the first request
// carries several, its answer gives the host away, and the ranges then go out singly. This must
// end without a fallback to the whole download.
TEST_P(OneRangeHost, is_asked_one_range_a_request_after_its_first_answer_whose_body_is_not_read)
{
    TestServer server({.routes = routes({{"ranges", true}, {"oneRange", GetParam().answer}})});
    update::AssembleReport report;
    std::vector<std::string> fallbacks;
    auto bytes = update::download_update(
        serve_spread(server), nullptr, nullptr,
        {.on_fallback = [&](std::string_view why) { fallbacks.emplace_back(why); }, .report = &report});
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_TRUE(*bytes == spread_);
    // front is evaluated only when the check fails, and then the list has an element.
    EXPECT_TRUE(fallbacks.empty()) << fallbacks.front();
    EXPECT_TRUE(report.one_range_a_request);

    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 12u) << "the map, the first request and one a range";
    EXPECT_EQ(requests[0].at("path"), "/pkg.blockmap");
    const std::string first = requests[1].at("headers").at("range");
    EXPECT_NE(first.find(','), std::string::npos) << "several ranges first: " << first;
    for (std::size_t i = 2; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].at("path"), "/pkg");
        const std::string range = requests[i].at("headers").at("range");
        EXPECT_EQ(range.find(','), std::string::npos) << range;
    }
    // Nothing of the whole body that came back to the first request reached
    // the handlers: what was read is the single ranges, far below the package.
    EXPECT_LT(report.bytes_fetched, spread_.size() / 5);
    // Counts the 206 answers alone, which leaves out the map and the answer to the first request.
    // One record fewer than the requests is awaited, because the client does not read that first
    // answer's body and the server need not get to the end of sending it.
    std::uint64_t ranged = 0;
    for (const auto& sent : server.wait_sent(requests.size() - 1))
        if (sent.at("status") == 206)
            ranged += sent.at("bytes").get<std::uint64_t>();
    EXPECT_EQ(report.bytes_fetched, ranged);
}

INSTANTIATE_TEST_SUITE_P(Answers, OneRangeHost,
                         ::testing::Values(OneRangeCase{"whole_body", "whole"},
                                           OneRangeCase{"range_not_satisfiable", "416"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RangePlanOneRange, runs_of_missing_chunks_close_together_are_one_range_against_a_one_range_host)
{
    // Chunks of 10 to 50 bytes at 0, 10, 30, 40, 80 and 110; the 10-byte gap
    // is merged at a gap of 16, the 30-byte one is not.
    update::BlockMap map;
    for (std::uint32_t length : {10u, 20u, 10u, 40u, 30u, 50u}) {
        map.chunks.push_back({.offset = map.package_length, .length = length});
        map.package_length += length;
    }
    const std::vector<bool> missing{false, true, false, true, false, true};
    // Missing are chunks 1, 3 and 5. The 10 bytes of chunk 2 are fewer than 16, so chunks 1 to 3
    // become one range of 20 + 10 + 40 = 70 bytes, with chunk 2 fetched although it is not
    // missing. The 30 bytes of chunk 4 are too many, so chunk 5 gets its own request.
    EXPECT_EQ(update::plan_range_requests(map, missing, 1, 16),
              (std::vector<std::vector<ByteRange>>{{{10, 70, 1, 3}}, {{110, 50, 5, 1}}}));
    EXPECT_EQ(update::plan_range_requests(map, missing, 1, 0).size(), 3u);
}

TEST_F(RangeUpdate, a_host_of_one_range_a_request_gets_at_most_its_share_of_requests_however_scattered_the_chunks)
{
    // A byte changed every 40 kB of a 12 MB package: about 300 runs, each
    // farther from the next than runs are merged at first.
    const auto old_big = random_bytes(12'000'000, 31);
    auto new_big = old_big;
    // From 20,000 to 11,980,000 in steps of 40,000 there are 300 changed bytes.
    for (std::size_t at = 20'000; at < new_big.size(); at += 40'000)
        new_big[at] ^= 0xFF;
    test_support::write_file(installed_, old_big);
    write("new.AppImage", new_big);
    write("new.blockmap", update::encode_blockmap(update::make_blockmap(new_big)));
    TestServer server({.routes = routes({{"ranges", true}, {"oneRange", "416"}})});
    auto u = offered(server);
    u.release.signature = key_->signature_base64(new_big);
    update::AssembleReport report;
    auto bytes = update::download_update(u, nullptr, nullptr, {.report = &report});
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_TRUE(*bytes == new_big);
    // More chunks than the limit have to be fetched, so one request a chunk would break it; the
    // bound below holds only if ranges take in several missing chunks.
    EXPECT_GT(report.chunks_fetched, update::max_one_range_requests);
    EXPECT_LE(report.requests, 2 + update::max_one_range_requests) << "the map, a first try, and the ranges";
}

TEST_F(RangeUpdate, a_first_format_map_still_takes_the_chunk_path)
{
    // The map is cut with the parameters of the first format as well as written in it, so the
    // installed file has to be cut the same way for its chunks to match. Thirty reused chunks are
    // asked for here against three hundred for the current format.
    write("new.blockmap", update::encode_blockmap_v1(update::make_blockmap(new_, update::chunking_parameters_v1)));
    TestServer server({.routes = routes()});
    update::AssembleReport report;
    auto assembled = update::assemble_from_blockmap(offered(server), &report);
    ASSERT_TRUE(assembled) << assembled.error();
    EXPECT_TRUE(*assembled == new_);
    EXPECT_GT(report.chunks_reused, 30u);
    EXPECT_LT(report.bytes_fetched, new_.size() / 5);
}

TEST_F(RangeUpdate, a_map_that_repeats_installed_chunks_beyond_the_installed_length_has_the_rest_fetched)
{
    // A package of one installed chunk forty times over: the installed file
    // can give at most its own length of it; the rest comes from the server.
    auto map = update::make_blockmap(old_);
    ASSERT_GE(map.chunks.size(), 2u);
    const update::Chunk first = map.chunks[0];
    std::vector<std::uint8_t> repeated;
    update::BlockMap claimed;
    // Runs until the claimed length reaches at least three chunk lengths more than the installed
    // one. Every entry has the hash of chunk 0, whose bytes are the start of old_, so repeated is
    // exactly the package that the map describes.
    while (claimed.package_length < old_.size() + 3 * first.length) {
        claimed.chunks.push_back({.offset = claimed.package_length, .length = first.length, .hash = first.hash});
        claimed.package_length += first.length;
        repeated.insert(repeated.end(), old_.begin(), old_.begin() + first.length);
    }
    write("new.AppImage", repeated);
    write("new.blockmap", update::encode_blockmap(claimed));
    TestServer server({.routes = routes()});
    update::AssembleReport report;
    // The offer still has the signature of new_, and assembling succeeds all the same: the
    // signature is left to download_update, which checks it over the assembled bytes.
    auto assembled = update::assemble_from_blockmap(offered(server), &report);
    ASSERT_TRUE(assembled) << assembled.error();
    EXPECT_TRUE(*assembled == repeated);
    EXPECT_LE(report.chunks_reused * first.length, old_.size());
    EXPECT_GE(report.bytes_fetched, repeated.size() - old_.size());
}

TEST_F(RangeUpdate, a_single_changed_run_is_fetched_with_one_plain_range)
{
    auto one_edit = old_;
    for (std::size_t i = 0; i < 100; ++i)
        one_edit[2'000'000 + i] ^= 0x33;
    write("new.AppImage", one_edit);
    write("new.blockmap", update::encode_blockmap(update::make_blockmap(one_edit)));
    TestServer server({.routes = routes()});
    auto assembled = update::assemble_from_blockmap(offered(server));
    ASSERT_TRUE(assembled) << assembled.error();
    EXPECT_TRUE(*assembled == one_edit);
    const auto sent = server.wait_sent(2);
    ASSERT_EQ(sent.size(), 2u);
    // One run needs one range, so there is no comma and the server can answer without multipart
    // framing.
    EXPECT_EQ(sent[1].at("range").get<std::string>().find(','), std::string::npos) << sent[1].dump();
}

TEST_F(RangeUpdate, an_appimage_installation_takes_the_chunk_path_and_verifies_what_it_assembled)
{
    TestServer server({.routes = routes()});
    std::vector<std::string> fallbacks;
    // Counts the calls of the finished callback: one for the whole update, although it took three
    // requests.
    std::size_t finished = 0;
    auto bytes = update::download_update(offered(server), nullptr, [&] { ++finished; },
                                         {.on_fallback = [&](std::string_view why) { fallbacks.emplace_back(why); }});
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_TRUE(*bytes == new_);
    EXPECT_TRUE(fallbacks.empty()) << fallbacks.front();
    EXPECT_EQ(finished, 1u);
    EXPECT_EQ(asked(server), (std::vector<std::string>{"/pkg.blockmap -", "/pkg bytes", "/pkg bytes"}));
}

TEST_F(RangeUpdate, many_runs_travel_several_to_a_multipart_answer)
{
    TestServer server({.routes = routes()});
    update::AssembleReport report;
    auto bytes = update::download_update(serve_spread(server), nullptr, nullptr, {.report = &report});
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_TRUE(*bytes == spread_);
    EXPECT_FALSE(report.one_range_a_request);
    // All ten ranges fit in one request here, whereas the two runs of new_ got a request each.
    EXPECT_EQ(asked(server), (std::vector<std::string>{"/pkg.blockmap -", "/pkg bytes"}));
    const auto sent = server.wait_sent(2);
    ASSERT_EQ(sent.size(), 2u);
    const std::string range = sent[1].at("range");
    EXPECT_GE(std::count(range.begin(), range.end(), ','), 9) << range;
}

TEST_F(RangeUpdate, deb_and_rpm_installations_download_the_whole_package_even_with_a_map)
{
    for (auto kind : {config::PackagingKind::Deb, config::PackagingKind::Rpm}) {
        TestServer server({.routes = routes()});
        auto u = offered(server);
        u.installation.kind = kind;
        auto bytes = update::download_update(u, nullptr, nullptr);
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_TRUE(*bytes == new_);
        EXPECT_EQ(asked(server), (std::vector<std::string>{"/pkg -"})) << config::bundle_type(kind);
    }
}

TEST_F(RangeUpdate, an_entry_without_a_map_is_downloaded_whole)
{
    TestServer server({.routes = routes()});
    auto bytes = update::download_update(offered(server, false), nullptr, nullptr);
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_TRUE(*bytes == new_);
    EXPECT_EQ(asked(server), (std::vector<std::string>{"/pkg -"}));
}

// One way for the chunk path to fail. routes runs before the server starts and may write files;
// asked is compared after neighbouring equal lines have been merged.
struct Fallback {
    const char* name;
    // Sets the scene: the routes the server answers with.
    std::function<json(RangeUpdate&)> routes;
    const char* reason;  // part of what the chunk path gave up on
    std::vector<std::string> asked;
};

// Reached through a fixture method, which the table's lambdas cannot name.
class RangeFallback : public RangeUpdate, public ::testing::WithParamInterface<Fallback> {
public:
    json make_routes(json extra, std::string map = "new.blockmap") { return routes(std::move(extra), std::move(map)); }
    fs::path write_file(const std::string& name, std::span<const std::uint8_t> bytes) { return write(name, bytes); }
    static const std::vector<std::uint8_t>& new_package() { return new_; }
    static const std::vector<std::uint8_t>& old_package() { return old_; }
};
void PrintTo(const Fallback& c, std::ostream* out)
{
    *out << c.name;
}

TEST_P(RangeFallback, ends_in_the_whole_download_once_and_quietly)
{
    const Fallback& c = GetParam();
    TestServer server({.routes = c.routes(*this)});
    std::vector<std::string> fallbacks;
    auto bytes = update::download_update(offered(server), nullptr, nullptr,
                                         {.on_fallback = [&](std::string_view why) { fallbacks.emplace_back(why); }});
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_TRUE(*bytes == new_) << "the whole download's bytes";
    ASSERT_EQ(fallbacks.size(), 1u);
    EXPECT_NE(fallbacks[0].find(c.reason), std::string::npos) << fallbacks[0];
    // The range requests go out together, one a run of the map's chunks.
    auto lines = asked(server);
    // The number of range requests depends on the map, so neighbouring equal lines are merged:
    // map, bytes, bytes, whole becomes map, bytes, whole.
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    EXPECT_EQ(lines, c.asked);
}

// The map, range requests (in the table, one line for however many), and the
// whole package.
const std::vector<std::string> map_ranges_whole{"/pkg.blockmap -", "/pkg bytes", "/pkg -"};

INSTANTIATE_TEST_SUITE_P(
    Failures, RangeFallback,
    ::testing::Values(Fallback{"the_map_is_not_there",
                               [](RangeUpdate& t) {
                                   // The cast holds because the test hands in itself, a
                                   // RangeFallback. Taking the map's route away makes the server
                                   // answer 404.
                                   auto r = static_cast<RangeFallback&>(t).make_routes({{"ranges", true}});
                                   r.erase("/pkg.blockmap");
                                   return r;
                               },
                               "404 Not Found",
                               {"/pkg.blockmap -", "/pkg -"}},
                      Fallback{"the_map_does_not_parse",
                               [](RangeUpdate& t) {
                                   auto& f = static_cast<RangeFallback&>(t);
                                   const std::string text = "{\"not\": \"a block map\"}";
                                   f.write_file(
                                       "garbage.blockmap",
                                       std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
                                   return f.make_routes({{"ranges", true}}, "garbage.blockmap");
                               },
                               "invalid block map",
                               {"/pkg.blockmap -", "/pkg -"}},
                      Fallback{"the_server_answers_200_to_a_range_request",
                               [](RangeUpdate& t) {
                                   return static_cast<RangeFallback&>(t).make_routes({{"ranges", false}});
                               },
                               "200 OK instead of 206", map_ranges_whole},
                      Fallback{"a_fetched_chunk_differs_from_its_hash",
                               [](RangeUpdate& t) {
                                   auto& f = static_cast<RangeFallback&>(t);
                                   auto damaged = f.new_package();
                                   // Byte 1,001,000 lies in the 3,000 bytes changed from 1,000,000
                                   // on, so its chunk is sure to be fetched. rangeFile serves the
                                   // damage to range requests while bodyFile still gives the whole
                                   // download the right bytes.
                                   damaged[1'001'000] ^= 1;
                                   auto path = f.write_file("damaged.AppImage", damaged);
                                   return f.make_routes({{"ranges", true}, {"rangeFile", path.string()}});
                               },
                               "does not match its hash", map_ranges_whole},
                      Fallback{"the_map_is_of_another_package_of_another_length",
                               [](RangeUpdate& t) {
                                   auto& f = static_cast<RangeFallback&>(t);
                                   const auto& whole = f.new_package();
                                   // The map describes 70,000 bytes fewer than the server's file
                                   // has, so the total length in a Content-Range already
                                   // contradicts it.
                                   std::vector<std::uint8_t> other(whole.begin(), whole.end() - 70'000);
                                   for (std::size_t i = 0; i < 1000; ++i)
                                       other[500'000 + i] ^= 0x77;
                                   f.write_file("other.blockmap",
                                                update::encode_blockmap(update::make_blockmap(other)));
                                   return f.make_routes({{"ranges", true}}, "other.blockmap");
                               },
                               "the block map says", map_ranges_whole},
                      Fallback{"the_map_is_of_another_package_of_the_same_length",
                               [](RangeUpdate& t) {
                                   auto& f = static_cast<RangeFallback&>(t);
                                   // The length is that of the served package, so the total
                                   // agrees. The bytes from 2,500,000 on are the same in the
                                   // installed and the served package but not in the map, so those
                                   // chunks are asked for and fail their hash.
                                   auto other = f.new_package();
                                   for (std::size_t i = 0; i < 1000; ++i)
                                       other[2'500'000 + i] ^= 0x77;
                                   f.write_file("other.blockmap",
                                                update::encode_blockmap(update::make_blockmap(other)));
                                   return f.make_routes({{"ranges", true}}, "other.blockmap");
                               },
                               "does not match its hash", map_ranges_whole}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RangeUpdate, a_block_map_over_plain_http_is_not_fetched_and_the_package_comes_whole)
{
    TestServer server({.routes = routes()});
    auto u = offered(server);
    // The map's URL alone is changed to plain http. It is refused before a request is sent, so the
    // server sees one request, for the package.
    u.release.blockmap_url =
        base::Url::parse("http://127.0.0.1:" + std::to_string(server.port()) + "/pkg.blockmap").value();
    std::vector<std::string> fallbacks;
    auto bytes = update::download_update(u, nullptr, nullptr,
                                         {.on_fallback = [&](std::string_view why) { fallbacks.emplace_back(why); }});
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_TRUE(*bytes == new_);
    ASSERT_EQ(fallbacks.size(), 1u);
    EXPECT_NE(fallbacks[0].find("must use https"), std::string::npos) << fallbacks[0];
    EXPECT_EQ(asked(server), (std::vector<std::string>{"/pkg -"}));
}

TEST_F(RangeUpdate, a_signature_that_fails_over_the_assembled_package_falls_back_once_and_installs_nothing)
{
    TestServer server({.routes = routes()});
    auto u = offered(server);
    // A good signature of the old package: the map, the ranges and the whole
    // download all deliver the new one, which it does not cover.
    u.release.signature = key_->signature_base64(old_);
    std::vector<std::string> fallbacks;
    auto bytes = update::download_update(u, nullptr, nullptr,
                                         {.on_fallback = [&](std::string_view why) { fallbacks.emplace_back(why); }});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind, update::UpdateErrorKind::SignatureError);
    EXPECT_EQ(bytes.error().message, "The signature verification failed");
    ASSERT_EQ(fallbacks.size(), 1u);
    EXPECT_NE(fallbacks[0].find("does not verify"), std::string::npos) << fallbacks[0];
    // The assembled bytes fail first, which costs the one fallback; the whole download then fails
    // the same signature, and that failure is final and returned to the caller.
    EXPECT_EQ(asked(server), (std::vector<std::string>{"/pkg.blockmap -", "/pkg bytes", "/pkg bytes", "/pkg -"}));
    EXPECT_TRUE(test_support::read_file(installed_) == std::string(old_.begin(), old_.end()))
        << "the installed file is untouched";
}

TEST_F(RangeUpdate, an_assembled_package_signed_for_another_release_is_refused_as_a_downloaded_one_would_be)
{
    TestServer server({.routes = routes()});
    auto u = offered(server);
    // The signature is good for the bytes of new_, but the text that goes with it names another
    // release. That gives SignatureBindingError instead of SignatureError, and the update stops
    // without a fallback.
    u.release.signature = base::base64_encode(key_->signature_text(new_, test_support::SignatureMode::Prehashed,
                                                                   "Tallyvox 0.4.0 Tallyvox-0.4.0-x86_64.AppImage"));
    std::vector<std::string> fallbacks;
    auto bytes = update::download_update(u, nullptr, nullptr,
                                         {.on_fallback = [&](std::string_view why) { fallbacks.emplace_back(why); }});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind, update::UpdateErrorKind::SignatureBindingError) << bytes.error().message;
    EXPECT_TRUE(fallbacks.empty());
    // The binding is the signature's, not the bytes': downloading them again would not change it.
    EXPECT_EQ(asked(server), (std::vector<std::string>{"/pkg.blockmap -", "/pkg bytes", "/pkg bytes"}));
}

}  // namespace
