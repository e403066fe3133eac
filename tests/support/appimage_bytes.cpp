#include "tests/support/appimage_bytes.h"

#include <elf.h>

#include <cstring>
#include <iterator>
#include <stdexcept>

namespace test_support {

namespace {

void append_superblock(std::vector<std::uint8_t>& bytes, std::uint64_t image_size)
{
    std::uint8_t superblock[appimage_superblock_size] = {};
    const std::uint32_t magic = 0x73717368;  // "hsqs"
    const std::uint16_t major = 4;
    // What the build step's mksquashfs writes: zstd, 128 KiB blocks.
    const std::uint32_t block_size = 128 * 1024;
    const std::uint16_t zstd = 6, block_log = 17;
    std::memcpy(superblock, &magic, sizeof magic);
    std::memcpy(superblock + 12, &block_size, sizeof block_size);
    std::memcpy(superblock + 20, &zstd, sizeof zstd);
    std::memcpy(superblock + 22, &block_log, sizeof block_log);
    std::memcpy(superblock + 28, &major, sizeof major);
    std::memcpy(superblock + 40, &image_size, sizeof image_size);
    bytes.insert(bytes.end(), std::begin(superblock), std::end(superblock));
}

}  // namespace

std::vector<std::uint8_t> appimage_from_executable(std::vector<std::uint8_t> elf)
{
    Elf64_Ehdr header;
    if (elf.size() < sizeof header)
        throw std::runtime_error("not an ELF executable");
    std::memcpy(&header, elf.data(), sizeof header);
    // The section header table must end at the file's last byte, or the superblock would not sit
    // at the ELF's computed end: e_shoff 1000 with 2 headers of 64 bytes needs a size of 1128. The
    // 64-bit factor keeps the product from overflowing an int.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shoff + std::uint64_t{header.e_shnum} * header.e_shentsize != elf.size())
        throw std::runtime_error("not a 64-bit ELF executable whose section headers end the file");
    elf[8] = 'A';
    elf[9] = 'I';
    elf[10] = 0x02;
    // No payload follows here, so the image is the superblock alone.
    append_superblock(elf, appimage_superblock_size);
    return elf;
}

std::vector<std::uint8_t> appimage_bytes(std::span<const std::uint8_t> payload)
{
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[8] = 'A';
    header.e_ident[9] = 'I';
    header.e_ident[10] = 0x02;
    header.e_type = ET_EXEC;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_shentsize = sizeof(Elf64_Shdr);
    static_assert(sizeof header == appimage_elf_header_size);

    std::vector<std::uint8_t> bytes(sizeof header);
    std::memcpy(bytes.data(), &header, sizeof header);
    append_superblock(bytes, appimage_superblock_size + payload.size());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

}  // namespace test_support
