// The constant data generated when the shell is built: the Brotli-compressed front-end
// files and the decoded default window icon. Private to config/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace config::embedded {

struct StoredAsset {
    std::string_view key;                  // "/index.html"
    std::span<const std::uint8_t> stored;  // Brotli stream
    std::size_t size;                      // decompressed size
};

std::span<const StoredAsset> assets();

extern const std::uint32_t icon_width;
extern const std::uint32_t icon_height;
std::span<const std::uint8_t> icon_rgba();

}  // namespace config::embedded
