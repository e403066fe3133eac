/*
 * Looks up environment variables as text or as paths, with fallbacks for the temporary and home
 * directories. system_temp_directory() builds on env_value(), which insists on UTF-8, and
 * home_directory() on env_path(), which does not. Results are copies, so later changes to the
 * environment do not reach them.
 */
#include "base/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/utf8.h"

namespace base {
namespace {

std::optional<std::filesystem::path> home_from_password_database()
{
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; the buffer then starts at 16384 and doubles on each
    // ERANGE.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // A user without an entry gives error 0 and a null `found`, so both are tested.
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::string> env_value(const char* name, EmptyValue empty)
{
    const char* value = std::getenv(name);
    if (value == nullptr || (*value == '\0' && empty == EmptyValue::Unset) || !is_valid_utf8(std::string_view(value)))
        return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> env_path(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path system_temp_directory()
{
    return env_value("TMPDIR").value_or("/tmp");
}

std::optional<std::filesystem::path> home_directory()
{
    // A relative HOME such as "work" is passed over like an unset one.
    if (auto home = env_path("HOME"); home && home->is_absolute())
        return home;
    return home_from_password_database();
}

}  // namespace base
