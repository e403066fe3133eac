// Whether a file has the form of an AppImage of type 2: a 64-bit ELF executable
// (the runtime) carrying "AI" and the type byte 2 at offset 8, followed right
// after the ELF's last byte by a SquashFS 4 image that the file holds whole.
// The AppImage installer puts nothing else at the installation path: a signed
// package of another form there could never start, nor ever update itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace update {

inline constexpr std::uint8_t appimage_type2_magic[] = {'A', 'I', 0x02};
inline constexpr std::size_t appimage_magic_offset = 8;

// Reads `out.size()` bytes at `offset`; false when the file has fewer there.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

// `size` is the file's length. Reads the ELF header, its program and section
// header tables and the SquashFS superblock: a few KiB, whatever the size.
bool has_appimage_form(std::uint64_t size, const ReadAt& read_at);

bool is_appimage(std::span<const std::uint8_t> bytes);

// The same test on an open file, read with pread.
bool is_appimage_file(int fd);

}  // namespace update
