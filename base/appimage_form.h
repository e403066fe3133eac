// What an AppImage of type 2 is, in one place for everything that judges one:
// the updater before it replaces the installation, the release tool before it
// publishes a package, and the AppImage runtime (which compiles this file in)
// before it mounts or extracts its own image. A file that one of them takes and
// another refuses would be a release that installs and then cannot start.
//
// The form: a 64-bit little-endian ELF executable (the runtime) carrying "AI"
// and the type byte 2 at offset 8 of its identification, followed right after
// the last byte its headers account for by a SquashFS 4 image that the file
// holds whole, compressed with a method the runtime reads (zstd or gzip) and
// with a block size the format allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace base {

inline constexpr std::uint8_t appimage_type2_mark[] = {'A', 'I', 0x02};
inline constexpr std::size_t appimage_mark_offset = 8;

// Reads `out.size()` bytes at `offset`; false when the file has fewer there.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

// A reader over an open file, with pread.
ReadAt read_at_file(int fd);

// Where the SquashFS image of an AppImage begins: right after the last byte of
// the ELF file that its headers account for. `size` is the file's length. The
// error says what is wrong, in one line without the file's name.
std::expected<std::uint64_t, std::string> appimage_elf_end(std::uint64_t size, const ReadAt& read_at);

// Checks the SquashFS superblock at `offset` against the file; the image's own
// length (from its superblock) when it is one the runtime can read.
std::expected<std::uint64_t, std::string> appimage_squashfs_bytes(std::uint64_t size, std::uint64_t offset,
                                                                  const ReadAt& read_at);

// The whole form: the mark, the ELF and the image after it. Reads the ELF
// header, its program and section header tables and the superblock: a few
// KiB, whatever the size. The error is the reason the file is not one.
// The same, and its tables (inodes, directories, ids and the optional ones)
// lie inside the image in the order the format writes them, starting with the
// root inode: what a reader must know before it follows any of them.
std::expected<void, std::string> appimage_squashfs_tables(std::uint64_t size, std::uint64_t offset,
                                                          const ReadAt& read_at);

std::expected<void, std::string> appimage_form(std::uint64_t size, const ReadAt& read_at);
std::expected<void, std::string> appimage_form(std::span<const std::uint8_t> bytes);
// The same on an open regular file.
std::expected<void, std::string> appimage_form_of_file(int fd);

}  // namespace base
