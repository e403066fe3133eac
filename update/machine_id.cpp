// The machine id, read and checked apart from the rollout's hash so that the
// shell, which builds the checker's inputs, does not link the hash library.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/ascii.h"
#include "base/unique_fd.h"
#include "update/rollout.h"

namespace update {
namespace {

constexpr std::size_t machine_id_digits = 32;
// A well-formed file is 33 bytes; reading a little more tells a longer one.
constexpr std::size_t machine_id_read_bytes = 64;

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::optional<std::string> read_small_file(const std::filesystem::path& file)
{
    base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    std::string text;
    std::array<char, machine_id_read_bytes> buffer{};
    while (text.size() < machine_id_read_bytes) {
        const ssize_t n = ::read(fd.get(), buffer.data(), machine_id_read_bytes - text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

std::optional<std::string> parse_machine_id(std::string_view text)
{
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    if (text.size() != machine_id_digits || !std::all_of(text.begin(), text.end(), is_hex_digit))
        return std::nullopt;
    return base::ascii_lower(text);
}

std::optional<std::string> read_machine_id(std::span<const std::filesystem::path> files)
{
    // An empty or unfinished /etc/machine-id (a container before its first
    // boot) falls back to the D-Bus copy, as D-Bus itself reads either.
    for (const auto& file : files)
        if (auto text = read_small_file(file))
            if (auto id = parse_machine_id(*text))
                return id;
    return std::nullopt;
}

std::optional<std::string> read_machine_id()
{
    static const std::filesystem::path files[] = {std::filesystem::path(machine_id_files[0]),
                                                  std::filesystem::path(machine_id_files[1])};
    return read_machine_id(files);
}

}  // namespace update
