// Writes bytes as a C++ array initialiser, shared by the build-time generators.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

inline void write_byte_array(std::FILE* out, std::span<const std::uint8_t> bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::fprintf(out, "%s0x%02x,", i % 16 == 0 ? "\n    " : " ", bytes[i]);
    }
    std::fputs("\n", out);
}
