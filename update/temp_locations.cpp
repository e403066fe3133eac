#include "update/install.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/environment.h"

namespace update {
namespace {

std::optional<std::string> home_from_password_database()
{
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    return std::string(found->pw_dir);
}

}  // namespace

TempLocationSources temp_location_sources(const std::filesystem::path& installation_path)
{
    TempLocationSources sources{
        .tmpdir = base::env_value("TMPDIR"),
        .xdg_cache_home = base::env_value("XDG_CACHE_HOME"),
        .home = base::env_value("HOME"),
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

    if (sources.xdg_cache_home && std::filesystem::path(*sources.xdg_cache_home).is_absolute())
        locations.emplace_back(*sources.xdg_cache_home);
    else if (sources.home)
        locations.push_back(std::filesystem::path(*sources.home) / ".cache");

    std::filesystem::path directory = sources.installation_path.parent_path();
    locations.push_back(directory.empty() ? std::filesystem::path(".") : directory);
    return locations;
}

}  // namespace update
