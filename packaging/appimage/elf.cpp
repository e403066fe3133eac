/*
 * Computes where the runtime's ELF part ends from the file's size and a reader made from its
 * descriptor.
 */
#include "packaging/appimage/elf.h"

#include <sys/stat.h>

#include "base/appimage_form.h"

namespace appimage {

Result<std::uint64_t> elf_end(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return fail_errno("cannot stat", "the runtime");
    auto end = base::appimage_elf_end(static_cast<std::uint64_t>(st.st_size), base::read_at_file(fd));
    // The parser's error already is text, so errno is not consulted.
    if (!end)
        return fail(end.error());
    return *end;
}

}  // namespace appimage
