// Records what the process looked like when it started. This runs from a static
// initializer, before main(), so that later changes to the environment or the
// working directory (and an AppImage replaced underneath us by an update) do not
// change which program a relaunch starts.
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/environment.h"
#include "config/marker.h"
#include "platform/app.h"
#include "platform_core/paths.h"

namespace platform {
namespace {

std::vector<std::string> read_cmdline()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos)
            end = raw.size();
        args.emplace_back(raw, start, end - start);
        start = end + 1;
    }
    return args;
}

ProcessStart record()
{
    ProcessStart start;
    std::error_code ec;
    auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (!ec)
        start.executable = std::move(exe);
    start.args = read_cmdline();
    // Text, and unset when empty: "" is no file to restart and no directory to
    // look below (it would make the resource directory relative to wherever
    // the shell was started).
    start.appimage = base::env_value("APPIMAGE");
    start.appdir = base::env_value("APPDIR");
    return start;
}

// Forces the record before main() even when nobody asks for it that early.
[[maybe_unused]] const ProcessStart& recorded_at_start = process_start();

}  // namespace

const ProcessStart& process_start()
{
    static const ProcessStart start = record();
    return start;
}

std::optional<std::filesystem::path> ProcessStart::installation_path() const
{
    return resolve_installation_path({
        .executable = executable,
        .appimage = appimage,
        .appdir = appdir,
        .packaged_as_appimage = config::packaging_kind() == config::PackagingKind::AppImage,
    });
}

}  // namespace platform
