/*
 * Works out where resources, application data and the file an update replaces are, from inputs the
 * caller passes in rather than from the environment. Each resolver tries its candidates in a fixed
 * order. The disk is read only to find the build marker and to canonicalize paths, and a failure
 * there leads to the next candidate instead of an error. No directory is created here.
 */
#include "platform_core/paths.h"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace platform {
namespace fs = std::filesystem;

namespace {

bool is_development_dir(const fs::path& dir)
{
    // The executable's directory directly inside "target" ("target/debug/<exe>")
    // or one level deeper ("target/<triple>/debug/<exe>"); the executable's
    // directory itself being "target" does not count.
    const fs::path parent = dir.parent_path();
    const bool in_target = (parent != dir && parent.filename() == "target") ||
                           (parent.parent_path() != parent && parent.parent_path().filename() == "target");
    if (!in_target)
        return false;
    std::error_code ec;
    // With the error code, a missing or unreadable marker just answers false, and the installed
    // locations are tried.
    return fs::is_regular_file(dir / build_marker_file, ec);
}

}  // namespace

std::expected<fs::path, std::string> resolve_resource_dir(const ResourceDirInputs& in)
{
    if (!in.executable)
        return std::unexpected(std::string("the path of the running executable is unknown"));
    const fs::path exe_dir = in.executable->parent_path();
    if (is_development_dir(exe_dir))
        return exe_dir;

    const std::string product(in.product_name);
    std::error_code ec;
    // canonical() fails on a path that does not exist, so `ec` doubles as the existence test:
    // /usr/bin gives /usr/lib/<product> if that is there.
    auto installed = fs::canonical(exe_dir / ".." / "lib" / product, ec);
    if (!ec)
        return installed;

    if (in.appdir)
        return fs::path(*in.appdir) / "usr" / "lib" / product;
    return fs::path("/usr/lib") / product;
}

bool lies_below(const fs::path& path, const fs::path& directory)
{
    // Whole components are compared, so /tmp/app2/x is not below /tmp/app, though the text is a
    // prefix.
    auto [inside, end] = std::mismatch(directory.begin(), directory.end(), path.begin(), path.end());
    // A trailing separator of `directory` leaves one empty component behind.
    if (inside != directory.end() && !(std::next(inside) == directory.end() && inside->empty()))
        return false;
    // Equal paths leave nothing over, so a directory does not lie below itself.
    return end != path.end() && !end->empty();
}

std::optional<fs::path> resolve_installation_path(const InstallationPathInputs& in)
{
    if (!in.appimage || !in.packaged_as_appimage || !in.appdir || !in.executable)
        return in.executable;
    std::error_code ec;
    const fs::path mount = fs::canonical(*in.appdir, ec);
    if (ec || !lies_below(*in.executable, mount))
        return in.executable;
    return fs::path(*in.appimage);
}

std::expected<fs::path, std::string> resolve_app_data_dir(const std::optional<std::string>& xdg_data_home,
                                                          const std::optional<fs::path>& home,
                                                          std::string_view identifier)
{
    fs::path base;
    // A relative value is passed over like an unset one, and the home directory is tried.
    if (xdg_data_home && fs::path(*xdg_data_home).is_absolute()) {
        base = *xdg_data_home;
    } else if (home && !home->empty()) {
        base = *home / ".local" / "share";
    } else {
        return std::unexpected(std::string("unknown path: neither XDG_DATA_HOME nor a home directory is set"));
    }
    return base / std::string(identifier);
}

}  // namespace platform
