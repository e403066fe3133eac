// The smallest file of AppImage form, for installer tests that need a package
// the installer accepts as an AppImage without starting it: a 64-bit ELF header
// with the type-2 magic, then a SquashFS 4 superblock whose image spans the
// rest of the file, which is `payload`. One mutation per form fault is made by
// the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace test_support {

inline constexpr std::size_t appimage_elf_header_size = 64;
inline constexpr std::size_t appimage_superblock_size = 96;

std::vector<std::uint8_t> appimage_bytes(std::span<const std::uint8_t> payload);

// A real executable made into a file of AppImage form that still runs as it
// did: the type-2 magic written into its ELF identification (which the kernel
// and the loader do not read there) and a SquashFS superblock appended where
// its ELF ends. Throws when `elf` is not a 64-bit ELF whose headers end at its
// end, as a linker's output does.
std::vector<std::uint8_t> appimage_from_executable(std::vector<std::uint8_t> elf);

}  // namespace test_support
