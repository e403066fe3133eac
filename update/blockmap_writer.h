// Writing block maps, for the release tool (and the tests and benches that
// play its part). Kept out of the shell, which only reads maps: the writer
// needs the Brotli encoder.
#pragma once

#include <cstdint>
#include <vector>

#include "update/blockmap.h"

namespace update {

// The current format (version 2), whole hashes cut to blockmap_hash_length
// bytes, the map's file-delta section after the chunk list.
std::vector<std::uint8_t> encode_blockmap(const BlockMap& map);

// The first format, which shells still read; `map` must have been cut with
// chunking_parameters_v1 and hold whole hashes.
std::vector<std::uint8_t> encode_blockmap_v1(const BlockMap& map);

}  // namespace update
