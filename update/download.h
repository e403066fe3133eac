// Fetching an offered update's package into memory and checking its signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "update/update.h"

namespace update {

// The largest package taken: a longer announced Content-Length is refused
// before any of the body is read, and a body without one is cut off there
// (HttpClientError either way). The package is held in memory whole, so this
// also bounds what a hostile download server can make the shell allocate.
inline constexpr std::uint64_t max_package_bytes = std::uint64_t{1} << 30;

// Called for every body chunk with its length and the announced total, which
// is the same for every call of one download (absent when not announced).
using DownloadChunkCallback =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;

// Downloads the package of `update` with a client of its own and returns its
// bytes once their signature verifies against the configured key. On any
// failure nothing of the package is kept. Blocks the calling thread.
Result<std::vector<std::uint8_t>> download_package(const OfferedUpdate& update, DownloadChunkCallback on_chunk,
                                                   std::function<void()> on_download_finished);

// A Content-Length value as the progress total: tabs and visible ASCII only,
// an unsigned 64-bit decimal number with an optional leading "+". Anything
// else, or an overflowing number, counts as absent.
std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> value);

}  // namespace update
