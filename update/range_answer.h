// One answer to a Range request of the chunk path, taken apart as it streams
// in: a single part described by the answer's Content-Range, or the parts of
// a multipart/byteranges body. Every part must be exactly one of the ranges
// asked for, with the map's package length as its total, and each range must
// come once; a chunk's bytes are checked against the map as soon as its last
// byte is in. The bytes of each range are appended to that range's own
// buffer as they come, so that memory grows with what arrives, never with
// what the map claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "update/blockmap.h"

namespace update {

// A contiguous run of chunks of the new package, to be fetched as one range.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::size_t first_chunk = 0;  // index into the map's chunks
    std::size_t chunk_count = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

class RangeAnswer {
public:
    // `ranges` lie within the map's package; `received` has one buffer for
    // each, which receives its bytes.
    RangeAnswer(const BlockMap& map, std::span<const ByteRange> ranges, std::span<std::vector<std::uint8_t>> received);

    // The answer's head: why it cannot be taken, or nothing.
    std::optional<std::string> begin(const base::http::ResponseHead& head);
    // After begin() refused a request for several ranges: whether the answer
    // (200 with the whole body, 416, or one part) says that this server
    // takes one range a request.
    bool one_range_a_request() const { return one_range_a_request_; }
    // The next bytes of the body. False when the transfer should stop;
    // `error()` says why.
    bool feed(std::span<const char> data);
    // After the body: why the answer is not complete and sound, or nothing.
    std::optional<std::string> finish();

    const std::optional<std::string>& error() const { return error_; }

private:
    enum class State { Framing, PartHeaders, Body, Trailing, Closed };

    void on_line(std::string_view line);
    std::optional<std::string> start_part(std::string_view content_range);
    void check_finished_chunks();

    const BlockMap& map_;
    std::span<const ByteRange> ranges_;
    std::span<std::vector<std::uint8_t>> received_;
    bool one_range_a_request_ = false;
    std::vector<bool> done_;
    State state_ = State::Framing;
    std::string delimiter_;  // empty for a single-part answer
    std::string line_;
    std::size_t framing_ = 0;
    std::optional<std::string> part_range_;
    const ByteRange* part_ = nullptr;
    std::vector<std::uint8_t>* part_bytes_ = nullptr;
    std::size_t next_chunk_ = 0;
    std::uint64_t left_ = 0;
    std::optional<std::string> error_;
};

}  // namespace update
