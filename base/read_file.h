// Reading a whole file with plain read(2) calls. A /proc file of a process
// that ends between the open and the read fails with ESRCH; a stream turns
// that into an exception (or half a text), which is why these exist.
#pragma once

#include <expected>
#include <string>

namespace base {

// Everything `fd` reads until its end; the errno value of a failed read.
std::expected<std::string, int> read_to_end(int fd);

// The whole of the file at `path`; the errno value when it cannot be opened
// or read.
std::expected<std::string, int> read_whole_file(const char* path);

}  // namespace base
