// The resource-directory and application-data-directory rules as pure functions,
// so that they can be checked against tables. App::resource_dir() and
// App::app_data_dir() feed them with what the process recorded at start.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The build writes this file beside the executable in <build>/target/debug/.
inline constexpr std::string_view build_marker_file = ".tallyvox-build-lock";

struct ResourceDirInputs {
    std::optional<std::filesystem::path> executable;  // canonical
    std::string_view product_name;                    // "Tallyvox"
    std::optional<std::string> appdir;                // "APPDIR" at start, valid text only
};

// Development build (the executable's directory directly inside "target", or one
// level deeper, holding the build marker): that directory. Else the canonical
// "<exe dir>/../lib/<product>" if it exists; else "<APPDIR>/usr/lib/<product>";
// else "/usr/lib/<product>". An error only when the executable is unknown.
std::expected<std::filesystem::path, std::string> resolve_resource_dir(const ResourceDirInputs& in);

struct InstallationPathInputs {
    std::optional<std::filesystem::path> executable;  // canonical
    std::optional<std::string> appimage;              // "APPIMAGE" at start, non-empty text only
    std::optional<std::string> appdir;                // "APPDIR" at start, non-empty text only
    bool packaged_as_appimage = false;                // the packaging marker says "APP"
};

// The file that an update replaces and a restart starts: "APPIMAGE" only when
// this executable was packaged as an AppImage and runs from below the directory
// that "APPDIR" names (the image's mount or extraction); else the executable.
// A shell started from inside another AppImage application inherits that
// application's variables, and must neither overwrite nor restart its file.
std::optional<std::filesystem::path> resolve_installation_path(const InstallationPathInputs& in);

// Whether `path` lies below `directory` (both canonical), component by component.
bool lies_below(const std::filesystem::path& path, const std::filesystem::path& directory);

// "XDG_DATA_HOME" if absolute, else the home directory + ".local/share"; joined
// with the identifier. An error when neither gives a directory.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const std::optional<std::string>& xdg_data_home,
                                                                       const std::optional<std::filesystem::path>& home,
                                                                       std::string_view identifier);

}  // namespace platform
