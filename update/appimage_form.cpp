/*
 * Decides whether some bytes have the form of an AppImage: a 64-bit little-endian ELF file with
 * the AppImage mark, followed directly by a SquashFS 4 image that fits in the rest. The two public
 * checks wrap memory or a file descriptor in a reader that either fills the whole span or returns
 * false, and share the same test behind it. That test computes where the ELF part ends and looks
 * for the image there. Only headers and tables are read, so a pass says nothing about the
 * contents.
 */
#include "update/appimage_form.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace update {
namespace {

constexpr std::uint32_t squashfs_magic = 0x73717368;  // "hsqs", little-endian
constexpr std::uint16_t squashfs_major = 4;
constexpr std::size_t squashfs_superblock_size = 96;
constexpr std::size_t squashfs_major_offset = 28;
constexpr std::size_t squashfs_bytes_used_offset = 40;

// Copies the bytes because the offset need not be aligned for T. The caller must make sure that
// offset plus the size of T lies inside the span; the furthest read here ends at byte 48 of the
// 96.
template <typename T>
T load(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// a + b * c, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> extent(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Divides so that the product is tested before it can wrap, with zero ruled out first. The
    // next test can then subtract the product without going below zero.
    if (c != 0 && b > max / c)
        return std::nullopt;
    if (a > max - b * c)
        return std::nullopt;
    return a + b * c;
}

// The offset right after the last byte that the ELF headers account for,
// which is where an AppImage's SquashFS image begins.
std::optional<std::uint64_t> elf_end(std::uint64_t size, const ReadAt& read_at)
{
    Elf64_Ehdr header;
    auto header_bytes = std::span(reinterpret_cast<std::uint8_t*>(&header), sizeof header);
    if (size < sizeof header || !read_at(0, header_bytes))
        return std::nullopt;
    // The fields after e_ident have this struct's layout only in a 64-bit little-endian file, so
    // this comes before any of them is used.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;
    if (!std::equal(std::begin(appimage_type2_magic), std::end(appimage_type2_magic),
                    header.e_ident + appimage_magic_offset))
        return std::nullopt;
    // The tables are read straight into arrays of these structs, so the entry size must match
    // exactly. It does not matter for a table with no entries.
    if ((header.e_phnum != 0 && header.e_phentsize != sizeof(Elf64_Phdr)) ||
        (header.e_shnum != 0 && header.e_shentsize != sizeof(Elf64_Shdr)))
        return std::nullopt;

    auto programs_end = extent(header.e_phoff, header.e_phnum, sizeof(Elf64_Phdr));
    auto sections_end = extent(header.e_shoff, header.e_shnum, sizeof(Elf64_Shdr));
    if (!programs_end || !sections_end || *programs_end > size || *sections_end > size)
        return std::nullopt;
    // The section table often comes last: at offset 1000 with 10 entries of 64 bytes, it ends at
    // 1640.
    std::uint64_t end = std::max<std::uint64_t>({header.e_ehsize, *programs_end, *sections_end});

    std::vector<Elf64_Phdr> programs(header.e_phnum);
    if (!programs.empty() && !read_at(header.e_phoff, std::span(reinterpret_cast<std::uint8_t*>(programs.data()),
                                                                programs.size() * sizeof(Elf64_Phdr))))
        return std::nullopt;
    for (const auto& program : programs) {
        // Uses the size in the file, not in memory, since a segment's zero-filled tail takes up no
        // bytes here. An end beyond the file is left for has_appimage_form to reject.
        auto program_end = extent(program.p_offset, program.p_filesz, 1);
        if (!program_end)
            return std::nullopt;
        end = std::max(end, *program_end);
    }

    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!sections.empty() && !read_at(header.e_shoff, std::span(reinterpret_cast<std::uint8_t*>(sections.data()),
                                                                sections.size() * sizeof(Elf64_Shdr))))
        return std::nullopt;
    for (const auto& section : sections) {
        // Such a section, .bss for example, has a size but no bytes in the file; counting it could
        // put the end too far on.
        if (section.sh_type == SHT_NOBITS)
            continue;
        auto section_end = extent(section.sh_offset, section.sh_size, 1);
        if (!section_end)
            return std::nullopt;
        end = std::max(end, *section_end);
    }
    return end;
}

}  // namespace

bool has_appimage_form(std::uint64_t size, const ReadAt& read_at)
{
    auto offset = elf_end(size, read_at);
    // The offset is checked against the size before the subtraction, which would otherwise wrap to
    // a huge number.
    if (!offset || *offset > size || size - *offset < squashfs_superblock_size)
        return false;
    std::uint8_t superblock[squashfs_superblock_size];
    if (!read_at(*offset, superblock))
        return false;
    if (load<std::uint32_t>(superblock, 0) != squashfs_magic ||
        load<std::uint16_t>(superblock, squashfs_major_offset) != squashfs_major)
        return false;
    // An image that claims more than the file holds is cut short.
    return load<std::uint64_t>(superblock, squashfs_bytes_used_offset) <= size - *offset;
}

bool is_appimage(std::span<const std::uint8_t> bytes)
{
    return has_appimage_form(bytes.size(), [bytes](std::uint64_t offset, std::span<std::uint8_t> out) {
        // Subtracting after the first test avoids the overflow that offset plus length could
        // cause.
        if (offset > bytes.size() || bytes.size() - offset < out.size())
            return false;
        std::memcpy(out.data(), bytes.data() + offset, out.size());
        return true;
    });
}

bool is_appimage_file(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    return has_appimage_form(
        static_cast<std::uint64_t>(status.st_size), [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
            std::size_t done = 0;
            while (done < out.size()) {
                // pread leaves the descriptor's own position alone and may return fewer bytes than
                // asked for, hence the loop.
                ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
                if (n < 0 && errno == EINTR)
                    continue;
                // Zero means the file ended early, for example because it shrank after fstat;
                // without this the loop would not end.
                if (n <= 0)
                    return false;
                done += static_cast<std::size_t>(n);
            }
            return true;
        });
}

}  // namespace update
