/*
 * Hands made-up HTTP answers to update::RangeAnswer and checks either the bytes that land in the
 * buffer of each range or the words of the refusal. A Scene supplies the package, its block map
 * and two ranges that do not touch, and writes matching headers and parts for them. The tests pass
 * an Answer to take, which runs begin, feed and finish in that order and returns the first error.
 * One table holds what a host of single ranges sends, the other answers that are damaged,
 * incomplete or too long.
 */
#include "update/range_answer.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "tests/blockmap/random_bytes.h"
#include "update/range_download.h"

namespace {

using update::ByteRange;

using blockmap_tests::random_bytes;

// A package of a few chunks, of which the second and the fourth are asked for.
struct Scene {
    // These are 409600 bytes, a number the tables below spell out in their headers and expected
    // errors, so a change of length has to be made there too.
    std::vector<std::uint8_t> package = random_bytes(400 * 1024, 21);
    update::BlockMap map = update::make_blockmap(package);
    std::vector<ByteRange> ranges;

    Scene()
    {
        // Chunk 2 lies between the two missing ones and is not missing, so they stay two ranges
        // instead of merging into one. The at calls throw if the package is cut into fewer than
        // four chunks.
        std::vector<bool> missing(map.chunks.size(), false);
        missing.at(1) = missing.at(3) = true;
        ranges = update::plan_range_requests(map, missing).at(0);
    }
    std::string bytes(const ByteRange& range) const
    {
        return {package.begin() + static_cast<std::ptrdiff_t>(range.offset),
                package.begin() + static_cast<std::ptrdiff_t>(range.offset + range.length)};
    }
    // The last byte in a Content-Range is inclusive: offset 10 and length 20 give bytes
    // 10-29/409600. A caller passes total to claim another length, or a star for an unknown one;
    // left empty, it is the real package size.
    std::string content_range(const ByteRange& range, std::string total = "") const
    {
        return "bytes " + std::to_string(range.offset) + "-" + std::to_string(range.offset + range.length - 1) + "/" +
               (total.empty() ? std::to_string(package.size()) : total);
    }
    // The line break before the delimiter belongs to the delimiter and not to the data before it,
    // so parts can be joined end to end without adding bytes to a range. A header given by the
    // caller takes the place of Content-Range.
    std::string part(const ByteRange& range, std::string header = "") const
    {
        if (header.empty())
            header = "Content-Range: " + content_range(range);
        return "\r\n--B\r\nContent-Type: application/octet-stream\r\n" + header + "\r\n\r\n" + bytes(range);
    }
};

struct Answer {
    base::http::ResponseHead head;
    std::string body;
};

// The boundary has to be the B that part and the closing delimiters write.
base::http::ResponseHead multipart_head()
{
    return {.status = 206, .headers = {{"Content-Type", "multipart/byteranges; boundary=B"}}};
}

// Feeds the body in small pieces, as a slow connection would deliver it;
// each range's bytes land in `out`'s buffer for it.
std::optional<std::string> take(const Scene& scene, const Answer& answer, std::vector<std::vector<std::uint8_t>>& out,
                                std::span<const ByteRange> ranges, bool* one_range_a_request = nullptr)
{
    // Starts with one empty buffer for each range, so a second call with the same vector does not
    // see bytes of the first.
    out.assign(ranges.size(), {});
    update::RangeAnswer reader(scene.map, ranges, out);
    auto refused = reader.begin(answer.head);
    // Read between begin and the early return, because the head alone settles it and a refusal
    // would leave the function first.
    if (one_range_a_request)
        *one_range_a_request = reader.one_range_a_request();
    if (refused)
        return refused;
    // Seven bytes are fewer than a header line, so header lines arrive split over several pieces:
    // a body of 20 bytes comes as 7, 7 and 6. An empty body skips the loop and goes straight to
    // finish.
    for (std::size_t at = 0; at < answer.body.size(); at += 7) {
        std::span<const char> piece(answer.body.data() + at, std::min<std::size_t>(7, answer.body.size() - at));
        if (!reader.feed(piece))
            return reader.error();
    }
    // A body that just stops has no wrong piece in it, so its end can be judged only here.
    return reader.finish();
}

TEST(RangeAnswer, a_multipart_answer_gives_each_range_its_bytes)
{
    Scene scene;
    ASSERT_EQ(scene.ranges.size(), 2u);
    std::vector<std::vector<std::uint8_t>> out;
    // The parts in another order than asked: each still finds its range.
    const Answer answer{multipart_head(),
                        "preamble\r\n" + scene.part(scene.ranges[1]) + scene.part(scene.ranges[0]) + "\r\n--B--\r\n"};
    EXPECT_EQ(take(scene, answer, out, scene.ranges), std::nullopt);
    for (std::size_t i = 0; i < scene.ranges.size(); ++i)
        EXPECT_EQ(std::string(out[i].begin(), out[i].end()), scene.bytes(scene.ranges[i])) << i;
}

TEST(RangeAnswer, a_single_range_comes_as_the_body_of_a_plain_206)
{
    Scene scene;
    std::vector<std::vector<std::uint8_t>> out;
    const std::span one(scene.ranges.data(), 1);
    const Answer answer{{.status = 206, .headers = {{"Content-Range", scene.content_range(one[0])}}},
                        scene.bytes(one[0])};
    EXPECT_EQ(take(scene, answer, out, one), std::nullopt);
    EXPECT_EQ(std::string(out[0].begin(), out[0].end()), scene.bytes(one[0]));
}

struct OneRangeHost {
    const char* name;
    base::http::ResponseHead head;
};
void PrintTo(const OneRangeHost& c, std::ostream* out)
{
    *out << c.name;
}

class RangeAnswerOfOneRangeHost : public ::testing::TestWithParam<OneRangeHost> {};

// Runs the same head twice: asked for two ranges it must set the flag that the host takes one
// range a request, asked for one range it must be refused as an ordinary wrong answer with the
// flag clear.
TEST_P(RangeAnswerOfOneRangeHost, to_several_ranges_is_known_at_its_head_and_to_one_range_is_an_error)
{
    Scene scene;
    std::vector<std::vector<std::uint8_t>> out;
    bool one_range = false;
    const Answer answer{GetParam().head, ""};
    auto refused = take(scene, answer, out, scene.ranges, &one_range);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(one_range) << *refused;
    // Asked for one range, the same answer says nothing about ranges a request.
    refused = take(scene, answer, out, std::span(scene.ranges).first(1), &one_range);
    if (GetParam().head.status == 206) {
        // A single part for the one range asked is the right answer, but this
        // one spans both ranges.
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->find("not asked for"), std::string::npos) << *refused;
    } else {
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->find("instead of 206"), std::string::npos) << *refused;
    }
    // take writes the flag on every call that passes it, so this is the verdict of the second call
    // and not left over from the first.
    EXPECT_FALSE(one_range);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RangeAnswerOfOneRangeHost,
    ::testing::Values(OneRangeHost{"the_whole_body", {.status = 200, .headers = {{"Content-Length", "409600"}}}},
                      OneRangeHost{"range_not_satisfiable", {.status = 416}},
                      OneRangeHost{"one_part_spanning_them",
                                   {.status = 206, .headers = {{"Content-Range", "bytes 0-409599/409600"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A wrong answer and a piece of the message it must be refused with. The answer is a function
// because its headers and bytes depend on where the chunks of the Scene fall, which is known only
// once the test has built one.
struct Refusal {
    const char* name;
    std::function<Answer(const Scene&)> answer;
    const char* error;
    bool single = false;  // only the first range is asked for
};
void PrintTo(const Refusal& r, std::ostream* out)
{
    *out << r.name;
}

class RangeAnswerRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RangeAnswerRefusal, is_refused_with_the_reason)
{
    Scene scene;
    std::vector<std::vector<std::uint8_t>> out;
    std::span<const ByteRange> ranges(scene.ranges);
    if (GetParam().single)
        ranges = ranges.first(1);
    auto refused = take(scene, GetParam().answer(scene), out, ranges);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find(GetParam().error), std::string::npos) << *refused;
}

// Takes header and body separately, so that a case can make them disagree.
Answer single(const Scene&, std::string content_range, std::string body)
{
    return {{.status = 206, .headers = {{"Content-Range", std::move(content_range)}}}, std::move(body)};
}

// A complete and correct answer to both ranges, for a case that goes wrong in the head alone.
std::string both(const Scene& s)
{
    return s.part(s.ranges[0]) + s.part(s.ranges[1]) + "\r\n--B--\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RangeAnswerRefusal,
    ::testing::Values(
        Refusal{"a_200_with_the_whole_package",
                [](const Scene&) {
                    return Answer{{.status = 200}, ""};
                },
                "200 OK instead of 206", true},
        Refusal{"an_encoded_answer",
                [](const Scene& s) {
                    auto a = Answer{multipart_head(), both(s)};
                    a.head.headers.emplace_back("Content-Encoding", "gzip");
                    return a;
                },
                "is encoded (gzip)"},
        Refusal{"neither_content_range_nor_parts",
                [](const Scene&) {
                    return Answer{{.status = 206}, ""};
                },
                "neither Content-Range nor parts", true},
        Refusal{"an_unreadable_content_range",
                [](const Scene& s) { return single(s, "bytes 10-x/99", s.bytes(s.ranges[0])); },
                "unreadable Content-Range", true},
        Refusal{"a_content_range_ending_before_it_starts",
                [](const Scene& s) { return single(s, "bytes 10-9/409600", ""); }, "unreadable Content-Range", true},
        Refusal{"another_total_length",
                [](const Scene& s) { return single(s, s.content_range(s.ranges[0], "409601"), s.bytes(s.ranges[0])); },
                "the block map says 409600", true},
        Refusal{"an_unknown_total_length",
                [](const Scene& s) { return single(s, s.content_range(s.ranges[0], "*"), s.bytes(s.ranges[0])); },
                "of unknown length", true},
        Refusal{"bytes_that_were_not_asked_for",
                [](const Scene& s) {
                    // Header and body agree with each other and with the package, one byte further
                    // on than asked, so the offset is all that is wrong.
                    ByteRange shifted = s.ranges[0];
                    ++shifted.offset;
                    return single(s, s.content_range(shifted), s.bytes(shifted));
                },
                "which were not asked for", true},
        Refusal{"a_range_sent_twice",
                [](const Scene& s) {
                    return Answer{multipart_head(), s.part(s.ranges[0]) + s.part(s.ranges[0])};
                },
                "a range twice"},
        Refusal{"a_damaged_byte",
                [](const Scene& s) {
                    std::string body = s.bytes(s.ranges[0]);
                    // Flipping one bit keeps the length and the headers right, which leaves the
                    // chunk's hash to notice it.
                    body[body.size() / 2] ^= 1;
                    return single(s, s.content_range(s.ranges[0]), body);
                },
                "does not match its hash", true},
        Refusal{"a_byte_more_than_asked_for",
                [](const Scene& s) { return single(s, s.content_range(s.ranges[0]), s.bytes(s.ranges[0]) + "x"); },
                "more bytes than asked for", true},
        Refusal{"a_body_cut_short",
                [](const Scene& s) {
                    std::string body = s.bytes(s.ranges[0]);
                    body.pop_back();
                    return single(s, s.content_range(s.ranges[0]), body);
                },
                "ended inside a part", true},
        Refusal{"no_closing_delimiter",
                [](const Scene& s) {
                    return Answer{multipart_head(), s.part(s.ranges[0]) + s.part(s.ranges[1])};
                },
                "before its closing delimiter"},
        Refusal{"a_range_left_out",
                [](const Scene& s) {
                    return Answer{multipart_head(), s.part(s.ranges[1]) + "\r\n--B--\r\n"};
                },
                "left out a range"},
        Refusal{"a_part_without_content_range",
                [](const Scene& s) {
                    return Answer{multipart_head(), s.part(s.ranges[0], "X-Other: 1") + "\r\n--B--\r\n"};
                },
                "has no Content-Range"},
        Refusal{"a_header_line_without_end",
                [](const Scene&) {
                    return Answer{multipart_head(), "\r\n--B\r\n" + std::string(9000, 'h')};
                },
                "is too long"},
        Refusal{"endless_framing",
                [](const Scene&) {
                    // Each line is 7 bytes with its line break, so 10,000 of them make 70,000.
                    // None is long by itself and none is a delimiter, so this reaches the bound on
                    // the framing as a whole and not the one on a single line.
                    std::string lines;
                    while (lines.size() < 70'000)
                        lines += "noise\r\n";
                    return Answer{multipart_head(), lines};
                },
                "framing is too long"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
