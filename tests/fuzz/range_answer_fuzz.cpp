// A server's answer to the chunk path's Range request, taken apart by
// RangeAnswer: whatever the head and body, no range receives more than its
// length, and when it accepts an answer the ranges hold exactly the package's
// bytes. Input: Content-Type NUL Content-Range NUL body (the status
// is 206; the first two may be empty, meaning absent).
#include <algorithm>
#include <random>

#include "fuzz_input.h"
#include "update/range_answer.h"
#include "update/range_download.h"

namespace {

struct Scene {
    std::vector<std::uint8_t> package;
    update::BlockMap map;
    std::vector<update::ByteRange> ranges;

    Scene()
    {
        // A package of a few chunks, made the same at every start; every other
        // chunk is asked for.
        std::mt19937_64 generator(31);
        package.resize(200 * 1024);
        for (auto& byte : package)
            byte = static_cast<std::uint8_t>(generator());
        map = update::make_blockmap(package);
        std::vector<bool> missing(map.chunks.size(), false);
        for (std::size_t i = 1; i < missing.size(); i += 2)
            missing[i] = true;
        auto requests = update::plan_range_requests(map, missing);
        if (!requests.empty())
            ranges = requests.front();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Scene scene;
    fuzz::Fields fields(data, size);
    const std::string_view content_type = fields.next();
    const std::string_view content_range = fields.next();
    const std::string_view body = fields.rest();

    base::http::ResponseHead head{.status = 206};
    if (!content_type.empty())
        head.headers.emplace_back("Content-Type", std::string(content_type));
    if (!content_range.empty())
        head.headers.emplace_back("Content-Range", std::string(content_range));

    std::vector<std::vector<std::uint8_t>> out(scene.ranges.size());
    update::RangeAnswer answer(scene.map, scene.ranges, out);
    std::optional<std::string> refused = answer.begin(head);
    if (!refused) {
        // Fed in uneven pieces, as the network would deliver them.
        for (std::size_t at = 0, piece = 1; at < body.size() && !refused; at += piece, piece = piece % 13 + 1) {
            if (!answer.feed(body.substr(at, std::min(piece, body.size() - at))))
                refused = answer.error();
        }
        if (!refused)
            refused = answer.finish();
    }
    FUZZ_CHECK(!refused || !refused->empty());

    // No range ever holds more than its length, and an accepted answer holds
    // exactly the package's bytes of each.
    for (std::size_t i = 0; i < scene.ranges.size(); ++i) {
        const auto& range = scene.ranges[i];
        FUZZ_CHECK(out[i].size() <= range.length);
        if (!refused)
            FUZZ_CHECK(out[i].size() == range.length &&
                       std::equal(out[i].begin(), out[i].end(),
                                  scene.package.begin() + static_cast<std::ptrdiff_t>(range.offset)));
    }
    return 0;
}
