// Assembling an AppImage update from the chunks that the installed AppImage
// already holds and the ones it lacks, fetched with HTTP Range requests; and
// the download of an update that tries this first and falls back to the
// whole package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/marker.h"
#include "update/blockmap.h"
#include "update/download.h"
#include "update/range_answer.h"
#include "update/update.h"

namespace update {

// Enough to keep the number of requests low for any release we ship, small
// enough that the Range header stays far below what servers accept.
inline constexpr std::size_t max_ranges_per_request = 32;

// Requests of the chunk path that may be on their way at once.
inline constexpr std::size_t max_range_requests_in_flight = 6;
// Against a host that takes one range a request, runs of missing chunks at
// most this far apart are fetched as one range, the chunks between them
// included: each request saved costs its own head and round trip, about as
// much as this many bytes at the speeds the chunk path is meant for.
inline constexpr std::uint64_t one_range_merge_gap = 16 * 1024;
// The most requests one update sends to such a host: past that, the gap is
// widened until the ranges fit, so that a map of many scattered chunks cannot
// hold the update in round trips.
inline constexpr std::size_t max_one_range_requests = 256;

// Merges the chunks that are missing (in map order) into ranges, adjacent
// chunks into one and, when `merge_gap` is not zero, runs at most that many
// bytes apart too, and groups them into requests of at most
// `ranges_per_request` ranges each.
std::vector<std::vector<ByteRange>> plan_range_requests(const BlockMap& map, const std::vector<bool>& missing,
                                                        std::size_t ranges_per_request = max_ranges_per_request,
                                                        std::uint64_t merge_gap = 0);

// The value of a Range header for `ranges`: "bytes=0-99,200-299".
std::string range_header_value(std::span<const ByteRange> ranges);

struct AssembleReport {
    std::size_t chunks_reused = 0;
    std::size_t chunks_fetched = 0;
    std::size_t chunks_rebuilt = 0;    // out of the installed package with the map's file deltas
    std::uint64_t bytes_fetched = 0;   // body bytes of the range answers
    std::size_t requests = 0;          // the map's request and the range requests
    bool one_range_a_request = false;  // the ranges went one a request
};

// Fetches the block map of `update`, cuts the installed AppImage at
// `update.installation.path` the same way, fetches what it lacks from the
// package URL and returns the new package's bytes, every chunk checked
// against the map. The signature is not checked here. The error says why this
// path could not be taken; it is never an update error of its own.
//
// When the missing chunks make few ranges (no more than the requests in
// flight), each is asked for in a request of its own, all at once. Otherwise
// requests for several ranges go first; if the host answers the first one
// with 200, 416 or a single part, its head is all that is read, and the rest
// of this update asks one range a request, several at a time. The package is
// put together only once every chunk is in: until then memory holds what has
// arrived, never what the map claims. Installed chunks are reused for at
// most the installed file's length in all; a map that repeats them beyond
// that has the rest fetched.
std::expected<std::vector<std::uint8_t>, std::string> assemble_from_blockmap(const OfferedUpdate& update,
                                                                             AssembleReport* report = nullptr);

struct UpdateDownloadOptions {
    // Told why the chunk path was left for the whole package (for tests and
    // the release tool; the shell passes nothing).
    std::function<void(std::string_view reason)> on_fallback;
    AssembleReport* report = nullptr;
};

// The download of an accepted update. An AppImage installation (any kind but
// .deb and .rpm, as for the installer) whose entry
// names a block map first assembles the package from its own chunks and the
// missing ones; the result goes through verify_package_signature exactly as
// a downloaded package would, and then through the same binding check.
// Whatever goes wrong on that path before the binding, a failed signature
// included, leads once to download_package, whose result is then the result. Other installations call download_package
// directly. The callbacks see the assembled package as one chunk and, after a fallback, the whole download again.
Result<std::vector<std::uint8_t>> download_update(const OfferedUpdate& update, DownloadChunkCallback on_chunk,
                                                  std::function<void()> on_download_finished,
                                                  const UpdateDownloadOptions& options = {});

}  // namespace update
