// Packages of random bytes for the chunking, block-map and range tests: the
// same seed gives the same bytes, so every run cuts the same chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace blockmap_tests {

inline std::vector<std::uint8_t> random_bytes(std::size_t length, std::uint64_t seed)
{
    std::mt19937_64 generator(seed);
    std::vector<std::uint8_t> bytes(length);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(generator());
    return bytes;
}

}  // namespace blockmap_tests
