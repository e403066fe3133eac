// What the two installers share: their options, the temporary locations they
// stage a package in, and the file plumbing of complete writes, exclusive
// creation and paths in error texts. Owned descriptors and the temporary
// directory that removes itself are base/'s.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace update {

enum class InstallLogLevel { Debug, Warning };

struct InstallOptions {
    // Receives the installer's debug and warning records. The shell installs no
    // sink, so by default they go nowhere. No record ever carries a password.
    std::function<void(InstallLogLevel, std::string_view)> log;
    // Told the path of the temporary directory once one has been chosen.
    std::function<void(const std::filesystem::path&)> on_temp_directory;
};

// Where temporary directories may be made, as read from the environment.
struct TempLocationSources {
    std::optional<std::string> tmpdir;          // "TMPDIR"
    std::optional<std::string> xdg_cache_home;  // "XDG_CACHE_HOME"
    std::optional<std::string> home;            // "HOME", else the password database
    std::filesystem::path installation_path;
};

TempLocationSources temp_location_sources(const std::filesystem::path& installation_path);

// In the order they are tried: the system temporary directory, the user's cache
// directory (left out when no home directory is known), the installation
// path's directory.
std::vector<std::filesystem::path> temp_locations(const TempLocationSources& sources);

}  // namespace update

namespace update::install_support {

// Writes all of `bytes`, retrying short writes; 0 or an errno value.
int write_all(int fd, std::span<const std::uint8_t> bytes);

// Creates a new file that must not exist yet and is not a symbolic link.
base::UniqueFd create_exclusive(const std::filesystem::path& path, unsigned mode);

// "`path`", the way paths appear in error texts.
std::string quoted(const std::filesystem::path& path);

}  // namespace update::install_support
