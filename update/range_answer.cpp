/*
 * Takes apart the answer to a Range request while it streams in. begin() reads the head and picks
 * the path: a multipart body starts in Framing, a single part goes straight to Body. feed() then
 * moves the bytes through the states, on_line() handles delimiter and header lines, and both paths
 * meet in start_part(), which ties a part to a requested range and its buffer. The calls go
 * begin(), feed() as often as needed, then finish(); the first error is kept in error_ and stops
 * feed().
 */
#include "update/range_answer.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"

namespace update {
namespace {

// Bounds on what a range answer may hold besides the bytes asked for.
constexpr std::size_t max_part_header_bytes = 8 * 1024;
constexpr std::size_t max_framing_bytes = 64 * 1024;

using base::equal_ignoring_case;
using base::trim;

std::optional<std::uint64_t> parse_decimal(std::string_view text)
{
    // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the loop cannot
    // overflow; a longer number is refused even when it starts with zeros.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Both positions are inclusive, as the header writes them: 0-99 is 100 bytes.
struct ContentRange {
    std::uint64_t first = 0, last = 0;
    std::optional<std::uint64_t> total;  // none for "*"
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
std::optional<ContentRange> parse_content_range(std::string_view value)
{
    value = trim(value);
    if (value.size() < 6 || !equal_ignoring_case(value.substr(0, 6), "bytes "))
        return std::nullopt;
    value = trim(value.substr(6));
    // For `0-99/1234` the dash is at 1 and the slash at 4, so the last position is the two
    // characters from 2 on.
    auto dash = value.find('-'), slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return std::nullopt;
    auto first = parse_decimal(value.substr(0, dash));
    auto last = parse_decimal(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first)
        return std::nullopt;
    ContentRange range{.first = *first, .last = *last};
    std::string_view total = value.substr(slash + 1);
    if (total != "*") {
        auto parsed = parse_decimal(total);
        // Positions count from zero, so a package of 1234 bytes ends at 1233 and a last position
        // of 1234 is refused.
        if (!parsed || *last >= *parsed)
            return std::nullopt;
        range.total = parsed;
    }
    return range;
}

// The boundary of a "multipart/byteranges; boundary=..." content type.
std::optional<std::string> byteranges_boundary(std::string_view content_type)
{
    // Without a semicolon, npos makes substr() take the whole value and the loop below is skipped,
    // so a multipart type without parameters yields no boundary.
    auto semicolon = content_type.find(';');
    if (!equal_ignoring_case(trim(content_type.substr(0, semicolon)), "multipart/byteranges"))
        return std::nullopt;
    while (semicolon != std::string_view::npos) {
        content_type.remove_prefix(semicolon + 1);
        semicolon = content_type.find(';');
        std::string_view parameter = trim(content_type.substr(0, semicolon));
        if (parameter.size() <= 9 || !equal_ignoring_case(parameter.substr(0, 9), "boundary="))
            continue;
        std::string_view boundary = parameter.substr(9);
        if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
            boundary = boundary.substr(1, boundary.size() - 2);
        // RFC 2046 allows 1 to 70 characters.
        if (boundary.empty() || boundary.size() > 70)
            return std::nullopt;
        return std::string(boundary);
    }
    return std::nullopt;
}

}  // namespace

// Only references and spans are kept, so the map, the ranges and the buffers must outlive this
// object. One index serves ranges_, received_ and done_.
RangeAnswer::RangeAnswer(const BlockMap& map, std::span<const ByteRange> ranges,
                         std::span<std::vector<std::uint8_t>> received)
    : map_(map), ranges_(ranges), received_(received), done_(ranges.size(), false)
{}

std::optional<std::string> RangeAnswer::begin(const base::http::ResponseHead& head)
{
    // Hosts that serve one range a request answer several with the whole
    // body (200), with 416, or with a single part spanning them all.
    const bool several = ranges_.size() > 1;
    if (several && (head.status == 200 || head.status == 416)) {
        one_range_a_request_ = true;
        return "the server answered " + base::http::status_text(head.status) + " to a request for several ranges";
    }
    if (head.status != 206)
        return "the server answered " + base::http::status_text(head.status) + " instead of 206 Partial Content";
    if (auto encoding = head.header("Content-Encoding"); encoding && !equal_ignoring_case(trim(*encoding), "identity"))
        return "the range answer is encoded (" + *encoding + ")";
    // A multipart answer names its ranges in the part headers, so this is asked first; the
    // Content-Range of the head is needed only for a single part.
    if (auto type = head.header("Content-Type")) {
        if (auto boundary = byteranges_boundary(*type)) {
            delimiter_ = "--" + *boundary;
            state_ = State::Framing;
            return std::nullopt;
        }
    }
    auto range = head.header("Content-Range");
    if (!range)
        return "the range answer has neither Content-Range nor parts";
    if (several) {
        one_range_a_request_ = true;
        return "the server answered a request for several ranges with one part";
    }
    return start_part(*range);
}

bool RangeAnswer::feed(std::span<const char> data)
{
    while (!data.empty() && !error_) {
        if (state_ == State::Body) {
            // The smaller of the two never exceeds data.size(), so the cast loses nothing. Bytes
            // past the part stay in data for the next turn of the loop.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), left_));
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
            part_bytes_->insert(part_bytes_->end(), bytes, bytes + n);
            left_ -= n;
            data = data.subspan(n);
            check_finished_chunks();
            if (left_ == 0 && !error_)
                state_ = delimiter_.empty() ? State::Trailing : State::Framing;
            continue;
        }
        if (state_ == State::Trailing) {
            error_ = "the range answer holds more bytes than asked for";
            break;
        }
        // Framing or part headers: line by line.
        const char c = data.front();
        data = data.subspan(1);
        // Delimiters, part headers, preamble and epilogue share this one count over all parts; the
        // bytes of the parts do not enter it.
        if (++framing_ > max_framing_bytes) {
            error_ = "the range answer's framing is too long";
            break;
        }
        if (c != '\n') {
            line_ += c;
            if (line_.size() > max_part_header_bytes)
                error_ = "a line of the range answer is too long";
            continue;
        }
        std::string line = std::move(line_);
        line_.clear();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // This may switch to Body, and the next turn then takes the rest of the same data as part
        // bytes.
        on_line(line);
    }
    return !error_;
}

std::optional<std::string> RangeAnswer::finish()
{
    if (error_)
        return error_;
    if (state_ == State::Body)
        return "the range answer ended inside a part";
    if (!delimiter_.empty() && state_ != State::Closed)
        return "the range answer ended before its closing delimiter";
    // done_ is set when a part starts, not when it ends. It can stand for a whole range here
    // because the next part's headers are read only once left_ is 0, and an unfinished last part
    // was caught above.
    for (bool done : done_)
        if (!done)
            return "the range answer left out a range that was asked for";
    return std::nullopt;
}

void RangeAnswer::on_line(std::string_view line)
{
    switch (state_) {
    case State::Framing:
        // With the boundary `abc`, `--abc` opens a part and `--abc--` ends the body.
        if (line == delimiter_) {
            state_ = State::PartHeaders;
            part_range_.reset();
        } else if (line.size() == delimiter_.size() + 2 && line.starts_with(delimiter_) && line.ends_with("--")) {
            state_ = State::Closed;
        }
        // Anything else is preamble or the line end after a part.
        return;
    case State::PartHeaders:
        if (line.empty()) {
            if (!part_range_) {
                error_ = "a part of the range answer has no Content-Range";
                return;
            }
            error_ = start_part(*part_range_);
            return;
        }
        if (auto colon = line.find(':');
            colon != std::string_view::npos && equal_ignoring_case(trim(line.substr(0, colon)), "Content-Range"))
            part_range_ = std::string(line.substr(colon + 1));
        return;
    case State::Closed: return;  // the epilogue
    case State::Body:
    case State::Trailing: return;
    }
}

std::optional<std::string> RangeAnswer::start_part(std::string_view content_range)
{
    auto range = parse_content_range(content_range);
    if (!range)
        return "unreadable Content-Range `" + std::string(content_range.substr(0, 80)) + "`";
    // A total of `*` leaves this optional empty, which never equals the map's length, so an
    // unknown length is refused too.
    if (range->total != map_.package_length)
        return "the package on the server is " +
               (range->total ? std::to_string(*range->total) : std::string("of unknown length")) +
               " bytes long, the block map says " + std::to_string(map_.package_length);
    // Only an exact match counts: a range of 50 bytes at 100 must come back as 100-149, and
    // neither a piece of it nor a wider span is taken.
    auto it = std::ranges::find_if(ranges_, [&](const ByteRange& r) {
        return r.offset == range->first && r.offset + r.length - 1 == range->last;
    });
    if (it == ranges_.end())
        return "the server sent bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
               ", which were not asked for";
    const auto index = static_cast<std::size_t>(it - ranges_.begin());
    if (done_[index])
        return "the server sent a range twice";
    done_[index] = true;
    part_ = &*it;
    part_bytes_ = &received_[index];
    part_bytes_->clear();
    next_chunk_ = it->first_chunk;
    left_ = it->length;
    state_ = State::Body;
    return std::nullopt;
}

void RangeAnswer::check_finished_chunks()
{
    const std::size_t end = part_->first_chunk + part_->chunk_count;
    // next_chunk_ moves on only after a match, so a chunk is hashed once, however the bytes are
    // split. With chunks of 400 and 600 bytes and 700 received, the first is checked and the
    // second waits, as 400 + 600 is more than 700.
    while (next_chunk_ < end) {
        const Chunk& chunk = map_.chunks[next_chunk_];
        const std::uint64_t start = chunk.offset - part_->offset;
        if (start + chunk.length > part_bytes_->size())
            return;
        const auto bytes = std::span<const std::uint8_t>(*part_bytes_).subspan(start, chunk.length);
        if (truncated_hash(chunk_hash(bytes), map_.hash_length) != chunk.hash) {
            error_ = "chunk " + std::to_string(next_chunk_) + " at " + std::to_string(chunk.offset) +
                     " does not match its hash";
            return;
        }
        ++next_chunk_;
    }
}

}  // namespace update
