/*
 * Gives the packaging tests one place to find what was built and to run or watch programs. The
 * path functions hand out locations from tests/support, and built_package picks a file by its
 * extension. run, shell and start differ in waiting for the end or leaving a Child to the caller,
 * but all build the environment through merged_environment. A test that starts a shell passes its
 * pid to wait_server and wait_window, which look for the server and the window among the processes
 * below it.
 */
#include "tests/packaging/support.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/paths.h"
#include "tests/support/poll.h"

namespace packaging_test {

fs::path package_dir()
{
    return test_support::paths::package_dir;
}
fs::path release_tool_package_dir()
{
    return test_support::paths::release_tool_package_dir;
}
fs::path appdir()
{
    return test_support::paths::appdir;
}
fs::path appimage()
{
    return test_support::paths::appimage;
}
fs::path marker_tool()
{
    return test_support::paths::marker_tool;
}
fs::path release_tool()
{
    return test_support::paths::release_tool;
}

// The error code turns a directory that can't be opened into an empty listing, so the count check
// reports it instead of an exception. EXPECT_EQ doesn't stop the caller: with no match it gets an
// empty path and must test for it, with two it gets whichever the listing gave first.
fs::path built_package(const std::string& extension, const fs::path& dir)
{
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir, ignored))
        if (entry.path().extension() == extension)
            found.push_back(entry.path());
    EXPECT_EQ(found.size(), 1u) << "expected one " << extension << " in " << dir;
    return found.empty() ? fs::path() : found.front();
}

namespace {

test_support::Environment merged_environment(const EnvironmentChanges& changes)
{
    return test_support::Environment::current().apply_or_remove_empty(changes);
}

}  // namespace

Outcome run(const std::vector<std::string>& argv, const EnvironmentChanges& environment,
            std::optional<std::chrono::milliseconds> time_limit)
{
    return test_support::run({.argv = argv, .environment = merged_environment(environment)}, time_limit);
}

Outcome shell(const std::string& script)
{
    return run({"sh", "-c", script});
}

Child start(const std::vector<std::string>& argv, const EnvironmentChanges& environment, const fs::path& log)
{
    return Child({
        .argv = argv,
        .environment = merged_environment(environment),
        .out = test_support::Stream::null(),
        .err = test_support::Stream::to_file(log, true),
        .own_group = true,
    });
}

std::optional<ServerProcess> wait_server(pid_t ancestor, std::chrono::milliseconds timeout)
{
    return test_support::poll_until(timeout, 50ms, [&]() -> std::optional<ServerProcess> {
        for (pid_t pid : test_support::all_pids()) {
            if (pid == ancestor || !descends_from(pid, ancestor))
                continue;
            const auto args = test_support::arguments_of(pid);
            // Exactly two arguments, program and script: a shell whose command line merely
            // mentions server.mjs doesn't match.
            if (args.size() != 2 || args[1] != "server.mjs")
                continue;
            // A process can end between the listing and this read; the scan then goes on to the
            // next pid, and a pass without a match is repeated until the timeout.
            const auto process = test_support::process_info(pid);
            if (!process)
                continue;
            return ServerProcess{
                .pid = pid, .exe = process->exe, .cwd = process->cwd, .environment = process->environment};
        }
        return std::nullopt;
    });
}

std::optional<Window> wait_window(pid_t pid, const std::string& title, std::chrono::milliseconds timeout)
{
    return test_support::wait_window(pid, title, timeout, test_support::Owner::ProcessTree);
}

EnvironmentChanges shell_environment(const fs::path& home)
{
    EnvironmentChanges vars;
    // An empty value removes the variable: nothing may steer the shell into
    // development mode or point it at other tools.
    for (const char* name : {"RUNTIME_DIR", "NODE_BIN", "WHISPER_BIN", "FFMPEG_BIN", "AUDIO_CAPTURE_BIN", "APPDIR",
                             "APPIMAGE", "XDG_DATA_HOME"})
        vars[name] = "";
    // A HOME per test keeps the shell's files out of the real user's directory.
    vars["HOME"] = home.string();
    vars["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    return vars;
}

}  // namespace packaging_test
