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
    std::vector<std::uint8_t> package = random_bytes(400 * 1024, 21);
    update::BlockMap map = update::make_blockmap(package);
    std::vector<ByteRange> ranges;

    Scene()
    {
        std::vector<bool> missing(map.chunks.size(), false);
        missing.at(1) = missing.at(3) = true;
        ranges = update::plan_range_requests(map, missing).at(0);
    }
    std::string bytes(const ByteRange& range) const
    {
        return {package.begin() + static_cast<std::ptrdiff_t>(range.offset),
                package.begin() + static_cast<std::ptrdiff_t>(range.offset + range.length)};
    }
    std::string content_range(const ByteRange& range, std::string total = "") const
    {
        return "bytes " + std::to_string(range.offset) + "-" + std::to_string(range.offset + range.length - 1) + "/" +
               (total.empty() ? std::to_string(package.size()) : total);
    }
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

base::http::ResponseHead multipart_head()
{
    return {.status = 206, .headers = {{"Content-Type", "multipart/byteranges; boundary=B"}}};
}

// Feeds the body in small pieces, as a slow connection would deliver it.
std::optional<std::string> take(const Scene& scene, const Answer& answer, std::vector<std::uint8_t>& out,
                                std::span<const ByteRange> ranges)
{
    update::RangeAnswer reader(scene.map, ranges, out);
    if (auto refused = reader.begin(answer.head))
        return refused;
    for (std::size_t at = 0; at < answer.body.size(); at += 7) {
        std::span<const char> piece(answer.body.data() + at, std::min<std::size_t>(7, answer.body.size() - at));
        if (!reader.feed(piece))
            return reader.error();
    }
    return reader.finish();
}

TEST(RangeAnswer, a_multipart_answer_puts_each_range_at_its_offset)
{
    Scene scene;
    ASSERT_EQ(scene.ranges.size(), 2u);
    std::vector<std::uint8_t> out(scene.package.size());
    const Answer answer{multipart_head(),
                        "preamble\r\n" + scene.part(scene.ranges[0]) + scene.part(scene.ranges[1]) + "\r\n--B--\r\n"};
    EXPECT_EQ(take(scene, answer, out, scene.ranges), std::nullopt);
    for (const ByteRange& range : scene.ranges)
        EXPECT_TRUE(std::equal(out.begin() + static_cast<std::ptrdiff_t>(range.offset),
                               out.begin() + static_cast<std::ptrdiff_t>(range.offset + range.length),
                               scene.package.begin() + static_cast<std::ptrdiff_t>(range.offset)));
}

TEST(RangeAnswer, a_single_range_comes_as_the_body_of_a_plain_206)
{
    Scene scene;
    std::vector<std::uint8_t> out(scene.package.size());
    const std::span one(scene.ranges.data(), 1);
    const Answer answer{{.status = 206, .headers = {{"Content-Range", scene.content_range(one[0])}}},
                        scene.bytes(one[0])};
    EXPECT_EQ(take(scene, answer, out, one), std::nullopt);
}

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
    std::vector<std::uint8_t> out(scene.package.size());
    std::span<const ByteRange> ranges(scene.ranges);
    if (GetParam().single)
        ranges = ranges.first(1);
    auto refused = take(scene, GetParam().answer(scene), out, ranges);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find(GetParam().error), std::string::npos) << *refused;
}

Answer single(const Scene&, std::string content_range, std::string body)
{
    return {{.status = 206, .headers = {{"Content-Range", std::move(content_range)}}}, std::move(body)};
}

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
                "200 OK instead of 206"},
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
                    std::string lines;
                    while (lines.size() < 70'000)
                        lines += "noise\r\n";
                    return Answer{multipart_head(), lines};
                },
                "framing is too long"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
