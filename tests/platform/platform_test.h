// What the platform tests share: the probe's path and environment, and small
// readers of what it prints.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/platform/run.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace platform_tests {

inline const std::string probe_path = test_support::paths::platform_probe;

using test_support::TempDir;

// What the probe's GTK and WebKit keep (web storage, recent files, shader
// caches) goes here, not into the home of whoever runs the tests.
inline const TempDir& scratch_home()
{
    static TempDir home;
    return home;
}

inline probe::Env gui_env(probe::Env env = {})
{
    // Paints need no GPU: under Xvfb, WebKit's compositing mode may show nothing.
    env.emplace("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    // No accessibility bus to wait for in tests.
    env.emplace("NO_AT_BRIDGE", "1");
    const auto home = scratch_home().path();
    env.emplace("XDG_DATA_HOME", (home / "data").string());
    env.emplace("XDG_CACHE_HOME", (home / "cache").string());
    env.emplace("XDG_CONFIG_HOME", (home / "config").string());
    return env;
}

inline bool has_display()
{
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

#define REQUIRE_DISPLAY() \
    if (!has_display())   \
    GTEST_SKIP() << "needs an X server in DISPLAY (scripts/test-all.sh provides one)"

// Position of the first line starting with `prefix`, or npos.
inline std::size_t position(const std::string& out, const std::string& prefix)
{
    if (out.rfind(prefix, 0) == 0)
        return 0;
    auto at = out.find("\n" + prefix);
    return at == std::string::npos ? at : at + 1;
}

inline void write_file(const fs::path& path, const std::string& text,
                       fs::perms perms = fs::perms::owner_read | fs::perms::owner_write)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

// A stand-in for a new AppImage: it only records how it was started.
inline fs::path recording_program(const fs::path& dir)
{
    auto script = dir / "Tallyvox.AppImage";
    write_file(
        script,
        "#!/bin/sh\nprintf 'relaunched'\nfor a in \"$@\"; do printf ' [%s]' \"$a\"; done\nprintf ' cwd=%s\\n' \"$PWD\"\n",
        fs::perms::owner_all);
    return script;
}

// The directory the probe runs from: as "APPDIR", it makes the probe's
// "APPIMAGE" trusted, as a mounted image's would be.
inline fs::path probe_dir()
{
    return fs::canonical(probe_path).parent_path();
}

}  // namespace platform_tests
