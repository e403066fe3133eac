/*
 * Reads a descriptor to its end in blocks of up to 16384 bytes, and offers the same for a path by
 * opening it first.
 */
#include "base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace base {

std::expected<std::string, int> read_to_end(int fd)
{
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0)
            return text;
        // A read interrupted by a signal is tried again; any other failure drops the text gathered
        // so far.
        if (errno != EINTR)
            return std::unexpected(errno);
    }
}

std::expected<std::string, int> read_whole_file(const char* path)
{
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(errno);
    return read_to_end(fd.get());
}

}  // namespace base
