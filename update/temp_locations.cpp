#include <vector>

#include "base/environment.h"
#include "update/install_support.h"

namespace update {

TempLocationSources temp_location_sources(const std::filesystem::path& installation_path)
{
    TempLocationSources sources{
        .tmpdir = base::system_temp_directory().string(),
        .xdg_cache_home = base::env_value("XDG_CACHE_HOME"),
        .installation_path = installation_path,
    };
    if (auto home = base::home_directory())
        sources.home = home->string();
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
