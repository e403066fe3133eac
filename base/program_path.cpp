/*
 * Resolves a program name to a path by trying the entries of a colon-separated search path in
 * order and returning the first candidate that passes the file check. A name with a slash skips
 * the walk, and the one-argument overload only supplies this process's PATH.
 */
#include "base/program_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/environment.h"

namespace base {
namespace {

// glibc's default search path when PATH is unset (confstr's _CS_PATH).
constexpr std::string_view default_search_path = "/bin:/usr/bin";

bool is_executable_file(const std::filesystem::path& file)
{
    struct stat status {};
    // stat follows symbolic links, so a link to a regular file passes. Directories often carry the
    // execute bit, hence the S_ISREG test. AT_EACCESS asks for the effective user and group, not
    // the real ones.
    return ::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::optional<std::string>& path_variable)
{
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path file(name);
        return is_executable_file(file) ? std::optional(file) : std::nullopt;
    }
    std::string_view search = path_variable ? std::string_view(*path_variable) : default_search_path;
    for (;;) {
        const std::size_t colon = search.find(':');
        const std::string_view entry = search.substr(0, colon);
        std::filesystem::path file = entry.empty() ? std::filesystem::path(name) : std::filesystem::path(entry) / name;
        if (is_executable_file(file))
            return file;
        if (colon == std::string_view::npos)
            return std::nullopt;
        // A trailing colon leaves an empty view, which the next round still tries as a last, empty
        // entry.
        search.remove_prefix(colon + 1);
    }
}

std::optional<std::filesystem::path> find_program(std::string_view name)
{
    // An empty PATH is a value of its own here (the working directory), as it
    // is to posix_spawnp.
    return find_program(name, env_value("PATH", EmptyValue::Kept));
}

}  // namespace base
