// Where the SquashFS image starts: right after the last byte the ELF headers of
// the runtime account for.
#pragma once

#include <cstdint>

#include "packaging/appimage/error.h"

namespace appimage {

Result<std::uint64_t> elf_end(int fd);

}  // namespace appimage
