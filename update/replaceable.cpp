/*
 * Tells beforehand, from permissions and PATH alone, whether an update could replace this
 * installation. The kind of installation selects one of two checks: write access to the AppImage
 * and its directory, or a helper program found on PATH. The one-argument overload only supplies
 * the process's own PATH to the other, so that the decision itself can be run with any PATH value.
 */
#include "update/replaceable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/environment.h"
#include "base/program_path.h"

namespace update {
namespace {

// Writable for the effective user, as the installer's own calls will be: a
// read-only mount counts as not writable even for root.
Result<void> expect_writable(const std::filesystem::path& path, std::string_view what)
{
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return std::unexpected(
            UpdateError::io("cannot write the AppImage's " + std::string(what) + " `" + path.string() + "`", errno));
    return {};
}

}  // namespace

Result<void> check_replaceable(const OfferedUpdate& offered, const std::optional<std::string>& path_variable)
{
    if (config::installs_as(offered.installation.kind) != config::PackagingKind::AppImage) {
        for (std::string_view tool : {"pkexec", "sudo"})
            if (base::find_program(tool, path_variable))
                return {};
        return std::unexpected(UpdateError{UpdateErrorKind::PackageInstallerFailed,
                                           "neither pkexec nor sudo is on PATH to install the package with"});
    }
    const std::filesystem::path& file = offered.installation.path;
    if (auto written = expect_writable(file, "file"); !written)
        return written;
    // A bare name such as `app.AppImage` has an empty parent path, which faccessat would refuse
    // with ENOENT, so the current directory is checked instead.
    return expect_writable(file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path(), "directory");
}

Result<void> check_replaceable(const OfferedUpdate& offered)
{
    return check_replaceable(offered, base::env_value("PATH", base::EmptyValue::Kept));
}

}  // namespace update
