#include "packaging/appimage/elf.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace appimage {

namespace {

bool read_exact(int fd, void* buffer, std::size_t size, std::uint64_t offset)
{
    return pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

}  // namespace

Result<std::uint64_t> elf_end(int fd)
{
    Elf64_Ehdr header;
    if (!read_exact(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return fail("the runtime is not an ELF file");
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr) ||
        (header.e_shnum != 0 && header.e_shentsize != sizeof(Elf64_Shdr)))
        return fail("the runtime is not a 64-bit ELF file");

    std::uint64_t end = header.e_ehsize;
    end = std::max<std::uint64_t>(end, header.e_phoff + std::uint64_t{header.e_phnum} * header.e_phentsize);
    end = std::max<std::uint64_t>(end, header.e_shoff + std::uint64_t{header.e_shnum} * header.e_shentsize);

    std::vector<Elf64_Phdr> programs(header.e_phnum);
    if (!programs.empty() && !read_exact(fd, programs.data(), programs.size() * sizeof(Elf64_Phdr), header.e_phoff))
        return fail("the runtime's program headers are unreadable");
    for (const auto& program : programs)
        end = std::max<std::uint64_t>(end, program.p_offset + program.p_filesz);

    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!sections.empty() && !read_exact(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff))
        return fail("the runtime's section headers are unreadable");
    for (const auto& section : sections)
        if (section.sh_type != SHT_NOBITS)
            end = std::max<std::uint64_t>(end, section.sh_offset + section.sh_size);
    return end;
}

}  // namespace appimage
