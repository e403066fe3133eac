/*
 * Decides whether a file is an AppImage by reading it through a ReadAt callback, so that the same
 * checks serve an open descriptor and bytes in memory. appimage_form tests the ELF header and its
 * mark, has appimage_elf_end compute where the runtime stops, and passes that offset to
 * appimage_squashfs_bytes, which judges the superblock found there. appimage_squashfs_tables
 * repeats the superblock check and adds the table positions, which appimage_form does not look at.
 * The first failed check returns its reason.
 */
#include "base/appimage_form.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace base {
namespace {

// The SquashFS 4 superblock, as far as it is judged here (all little-endian).
constexpr std::uint32_t squashfs_magic = 0x73717368;  // "hsqs"
constexpr std::uint16_t squashfs_major = 4;
constexpr std::size_t superblock_size = 96;
constexpr std::size_t block_size_offset = 12;
constexpr std::size_t compression_offset = 20;
constexpr std::size_t block_log_offset = 22;
constexpr std::size_t major_offset = 28;
constexpr std::size_t minor_offset = 30;
constexpr std::size_t root_inode_offset = 32;
constexpr std::size_t bytes_used_offset = 40;
constexpr std::size_t id_table_offset = 48;
constexpr std::size_t xattr_table_offset = 56;
constexpr std::size_t inode_table_offset = 64;
constexpr std::size_t directory_table_offset = 72;
constexpr std::size_t fragment_table_offset = 80;
constexpr std::size_t export_table_offset = 88;
// Where an optional table (fragments, export, extended attributes) is absent.
constexpr std::uint64_t no_table = ~std::uint64_t{0};
// A metadata block holds at most this many bytes, so a reference's offset
// into one is below it.
constexpr std::uint64_t metadata_block_bytes = 8192;

// The methods the runtime is linked with; every other one it cannot read.
constexpr std::uint16_t gzip_compression = 1;
constexpr std::uint16_t zstd_compression = 6;
// The format's bounds on the block size, which must be a power of two.
constexpr std::uint32_t smallest_block = 4096;
constexpr std::uint32_t largest_block = 1 << 20;

// Copies the field out with memcpy, since it may sit at an address not aligned for T. The bytes
// are taken in the host's own order, which fits the format on a little-endian machine. The caller
// must ensure that the whole field lies within the span.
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
    // Dividing first keeps b * c from wrapping: with b = 2^63 and c = 2, max / 2 is 2^63 - 1, so
    // the product is rejected. A zero c cannot be a divisor and needs no test, as its product is
    // 0.
    if (c != 0 && b > max / c)
        return std::nullopt;
    if (a > max - b * c)
        return std::nullopt;
    return a + b * c;
}

const char* compression_name(std::uint16_t id)
{
    switch (id) {
    case 1: return "gzip";
    case 2: return "lzma";
    case 3: return "lzo";
    case 4: return "xz";
    case 5: return "lz4";
    case 6: return "zstd";
    default: return "an unknown method";
    }
}

std::unexpected<std::string> refuse(std::string text)
{
    return std::unexpected(std::move(text));
}

std::expected<Elf64_Ehdr, std::string> elf_header(std::uint64_t size, const ReadAt& read_at)
{
    Elf64_Ehdr header;
    if (size < sizeof header || !read_at(0, std::span(reinterpret_cast<std::uint8_t*>(&header), sizeof header)) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return refuse("the runtime is not an ELF file");
    // The entry sizes matter because appimage_elf_end reads the tables straight into arrays of
    // these structs; a table without entries may state any size.
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        (header.e_phnum != 0 && header.e_phentsize != sizeof(Elf64_Phdr)) ||
        (header.e_shnum != 0 && header.e_shentsize != sizeof(Elf64_Shdr)))
        return refuse("the runtime is not a 64-bit little-endian ELF file");
    return header;
}

}  // namespace

// The reader keeps just the descriptor number, so the caller must hold the file open for as long
// as the reader is used. pread leaves the file position alone.
ReadAt read_at_file(int fd)
{
    return [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            // pread may deliver less than asked, hence the loop; zero means that the file ended
            // before out was full, which fails like a read error.
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
}

// Takes the largest end among the ELF header, both header tables, the segments and the sections
// that occupy file space. A segment or section may claim an end beyond size;
// appimage_squashfs_bytes refuses such an offset.
std::expected<std::uint64_t, std::string> appimage_elf_end(std::uint64_t size, const ReadAt& read_at)
{
    auto header = elf_header(size, read_at);
    if (!header)
        return std::unexpected(header.error());
    // A section table at 192512 with 30 entries of 64 bytes ends at 194432. Both tables must lie
    // inside the file before the vectors are filled from them.
    const auto programs_end = extent(header->e_phoff, header->e_phnum, sizeof(Elf64_Phdr));
    const auto sections_end = extent(header->e_shoff, header->e_shnum, sizeof(Elf64_Shdr));
    if (!programs_end || !sections_end || *programs_end > size || *sections_end > size)
        return refuse("the runtime's header tables lie beyond the end of the file");
    std::uint64_t end = std::max<std::uint64_t>({header->e_ehsize, *programs_end, *sections_end});

    std::vector<Elf64_Phdr> programs(header->e_phnum);
    if (!programs.empty() && !read_at(header->e_phoff, std::span(reinterpret_cast<std::uint8_t*>(programs.data()),
                                                                 programs.size() * sizeof(Elf64_Phdr))))
        return refuse("the runtime's program headers are unreadable");
    for (const auto& program : programs) {
        const auto program_end = extent(program.p_offset, program.p_filesz, 1);
        if (!program_end)
            return refuse("the runtime's program headers are unreadable");
        end = std::max(end, *program_end);
    }

    std::vector<Elf64_Shdr> sections(header->e_shnum);
    if (!sections.empty() && !read_at(header->e_shoff, std::span(reinterpret_cast<std::uint8_t*>(sections.data()),
                                                                 sections.size() * sizeof(Elf64_Shdr))))
        return refuse("the runtime's section headers are unreadable");
    for (const auto& section : sections) {
        // Such a section, .bss for one, has a size in memory but no bytes in the file; counting it
        // could move the end past the start of the image.
        if (section.sh_type == SHT_NOBITS)
            continue;
        const auto section_end = extent(section.sh_offset, section.sh_size, 1);
        if (!section_end)
            return refuse("the runtime's section headers are unreadable");
        end = std::max(end, *section_end);
    }
    return end;
}

std::expected<std::uint64_t, std::string> appimage_squashfs_bytes(std::uint64_t size, std::uint64_t offset,
                                                                  const ReadAt& read_at)
{
    const std::string at = std::to_string(offset);
    std::uint8_t superblock[superblock_size];
    // offset is compared with size first because size - offset would wrap around if offset were
    // larger.
    if (offset > size || size - offset < superblock_size || !read_at(offset, superblock))
        return refuse("the AppImage is truncated: no SquashFS image follows the runtime at offset " + at);
    if (load<std::uint32_t>(superblock, 0) != squashfs_magic)
        return refuse("the AppImage is damaged: no SquashFS image at offset " + at);
    const auto major = load<std::uint16_t>(superblock, major_offset);
    if (major != squashfs_major)
        return refuse("the AppImage is damaged: SquashFS version " + std::to_string(major) + "." +
                      std::to_string(load<std::uint16_t>(superblock, minor_offset)) + " is not 4.x");
    const std::uint64_t available = size - offset;
    const auto used = load<std::uint64_t>(superblock, bytes_used_offset);
    // Bytes after the image are allowed: with size 1000000 and offset 200000, an image of 790000
    // bytes fits the 800000 available, while one of 800001 is truncated.
    if (used > available)
        return refuse("the AppImage is truncated: its SquashFS image needs " + std::to_string(used) + " bytes, " +
                      std::to_string(available) + " are there");
    const auto compression = load<std::uint16_t>(superblock, compression_offset);
    if (compression != zstd_compression && compression != gzip_compression)
        return refuse(std::string("the image is compressed with ") + compression_name(compression) +
                      ", this runtime reads only zstd and gzip");
    // Every file's data is cut into blocks of this size, and every reader of
    // the image sizes its buffers by it: a size outside the format's bounds,
    // or one its logarithm does not match, is a damaged superblock.
    const auto block_size = load<std::uint32_t>(superblock, block_size_offset);
    const auto block_log = load<std::uint16_t>(superblock, block_log_offset);
    // A power of two shares no bit with the number below it, so the AND gives zero. block_log is
    // held below 32 before the shift, since shifting a 32-bit value by 32 or more is undefined. A
    // size of 131072 passes with a logarithm of 17 and no other.
    if (block_size < smallest_block || block_size > largest_block || (block_size & (block_size - 1)) != 0 ||
        block_log >= 32 || (std::uint32_t{1} << block_log) != block_size)
        return refuse("the AppImage is damaged: its SquashFS block size " + std::to_string(block_size) +
                      " is not a power of two from 4 KiB to 1 MiB matching its logarithm");
    return used;
}

std::expected<void, std::string> appimage_squashfs_tables(std::uint64_t size, std::uint64_t offset,
                                                          const ReadAt& read_at)
{
    auto used = appimage_squashfs_bytes(size, offset, read_at);
    if (!used)
        return std::unexpected(used.error());
    std::uint8_t superblock[superblock_size];
    if (!read_at(offset, superblock))
        return refuse("the AppImage is truncated: no SquashFS image follows the runtime at offset " +
                      std::to_string(offset));
    // The tables follow the data in this order, and every reader starts at
    // the root inode: a superblock whose tables point elsewhere (into itself,
    // past the image) would send a reader into bytes that are no table.
    const auto inodes = load<std::uint64_t>(superblock, inode_table_offset);
    const auto directories = load<std::uint64_t>(superblock, directory_table_offset);
    const auto ids = load<std::uint64_t>(superblock, id_table_offset);
    const auto root = load<std::uint64_t>(superblock, root_inode_offset);
    // root packs two numbers: the bits above the low 16 give the start of a metadata block counted
    // from the inode table, the low 16 a position inside the unpacked block. 0x12340010 thus means
    // block 0x1234, byte 0x10. Testing inodes < directories earlier in the chain keeps directories
    // - inodes from wrapping.
    bool tables_inside = inodes >= superblock_size && inodes < directories && directories <= ids && ids < *used &&
                         (root >> 16) < directories - inodes && (root & 0xffff) < metadata_block_bytes;
    for (std::size_t optional : {fragment_table_offset, export_table_offset, xattr_table_offset}) {
        // A table that is present must start no earlier than the directory table and before the
        // image's end.
        const auto start = load<std::uint64_t>(superblock, optional);
        tables_inside = tables_inside && (start == no_table || (start >= directories && start < *used));
    }
    if (!tables_inside)
        return refuse("the AppImage is damaged: the tables of its SquashFS image lie outside it");
    return {};
}

std::expected<void, std::string> appimage_form(std::uint64_t size, const ReadAt& read_at)
{
    auto header = elf_header(size, read_at);
    if (!header)
        return std::unexpected(header.error());
    if (!std::equal(std::begin(appimage_type2_mark), std::end(appimage_type2_mark),
                    header->e_ident + appimage_mark_offset))
        return refuse("the runtime has no AppImage type 2 mark (\"AI\" 2 at offset 8)");
    // The image has no fixed position, so the ELF end must be known before the superblock can be
    // read.
    auto end = appimage_elf_end(size, read_at);
    if (!end)
        return std::unexpected(end.error());
    auto image = appimage_squashfs_bytes(size, *end, read_at);
    if (!image)
        return std::unexpected(image.error());
    return {};
}

std::expected<void, std::string> appimage_form(std::span<const std::uint8_t> bytes)
{
    return appimage_form(bytes.size(), [bytes](std::uint64_t offset, std::span<std::uint8_t> out) {
        // Comparing offset first keeps the subtraction from wrapping. The lambda borrows the
        // bytes, which is enough because it is used only during this call.
        if (offset > bytes.size() || bytes.size() - offset < out.size())
            return false;
        std::memcpy(out.data(), bytes.data() + offset, out.size());
        return true;
    });
}

std::expected<void, std::string> appimage_form_of_file(int fd)
{
    struct stat status {};
    // Pipes and devices have no dependable st_size, and the bounds checks that follow are measured
    // against it.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return refuse("not a regular file");
    return appimage_form(static_cast<std::uint64_t>(status.st_size), read_at_file(fd));
}

}  // namespace base
