/*
 * Gathers candidate directories for temporary files and puts them in order. temp_location_sources
 * reads the environment and the password database; temp_locations turns those values into two or
 * three paths without consulting either. Nothing here tests whether a directory exists or is
 * writable.
 */
#include "update/install.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/utf8.h"

namespace update {
namespace {

// A variable that is empty or not valid text counts as not set.
std::optional<std::string> environment_text(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || !base::is_valid_utf8(std::string_view(value)))
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> home_from_password_database()
{
    // sysconf gives -1 when it has no size to suggest, and a suggestion may still be too small:
    // ERANGE doubles the buffer, say from 1024 to 2048, and asks again.
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    // pw_dir points into buffer, so the text must be copied out before returning.
    return std::string(found->pw_dir);
}

}  // namespace

TempLocationSources temp_location_sources(const std::filesystem::path& installation_path)
{
    TempLocationSources sources{
        .tmpdir = environment_text("TMPDIR"),
        .xdg_cache_home = environment_text("XDG_CACHE_HOME"),
        .home = environment_text("HOME"),
        .installation_path = installation_path,
    };
    if (!sources.home)
        sources.home = home_from_password_database();
    return sources;
}

std::vector<std::filesystem::path> temp_locations(const TempLocationSources& sources)
{
    std::vector<std::filesystem::path> locations;
    locations.emplace_back(sources.tmpdir.value_or("/tmp"));

    // A relative XDG_CACHE_HOME is passed over in favour of .cache under home.
    if (sources.xdg_cache_home && std::filesystem::path(*sources.xdg_cache_home).is_absolute())
        locations.emplace_back(*sources.xdg_cache_home);
    else if (sources.home)
        locations.push_back(std::filesystem::path(*sources.home) / ".cache");

    // A bare file name such as app.AppImage has an empty parent, hence the "." below.
    std::filesystem::path directory = sources.installation_path.parent_path();
    locations.push_back(directory.empty() ? std::filesystem::path(".") : directory);
    return locations;
}

}  // namespace update
