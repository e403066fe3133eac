#include "harness.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/poll.h"
#include "tests/support/run.h"

namespace shelltest {

Environment shell_environment(const fs::path& home)
{
    Environment env = Environment::current();
    for (const char* name : {"RUNTIME_DIR", "NODE_BIN", "WHISPER_BIN", "FFMPEG_BIN", "AUDIO_CAPTURE_BIN", "APPDIR",
                             "APPIMAGE", "XDG_DATA_HOME", "FIXTURE_MODE", "FIXTURE_RECORD"})
        env.unset(name);
    env.set("HOME", home.string());
    // Software rendering under Xvfb: skip the GL compositor the tests never look at.
    env.set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    return env;
}

// Reads the whole file on each call. A file that does not exist yet gives an empty list, not an
// error, so tests can poll before the server has started.
std::vector<nlohmann::json> Record::events() const
{
    std::vector<nlohmann::json> out;
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line)) {
        // A line being written right now may be incomplete: it is read next time.
        auto event = nlohmann::json::parse(line, nullptr, false);
        // With exceptions turned off, parse marks a bad line as discarded instead of throwing.
        if (!event.is_discarded())
            out.push_back(std::move(event));
    }
    return out;
}

std::vector<nlohmann::json> Record::events(const std::string& kind) const
{
    std::vector<nlohmann::json> out;
    // An object without an "event" key counts as the kind "". A line that is valid JSON but not an
    // object makes value() throw.
    for (auto& event : events())
        if (event.value("event", "") == kind)
            out.push_back(std::move(event));
    return out;
}

std::optional<nlohmann::json> Record::wait_for(const std::string& kind, std::chrono::milliseconds timeout) const
{
    return test_support::poll_until(timeout, 20ms, [&]() -> std::optional<nlohmann::json> {
        auto found = events(kind);
        if (found.empty())
            return std::nullopt;
        return found.front();
    });
}

// The pids come from the "start" events, so a server that has not written its line yet is not
// reached. Results of kill are ignored, as a server may have ended already.
void Record::kill_servers() const
{
    for (const auto& start : events("start"))
        ::kill(start.at("pid").get<pid_t>(), SIGKILL);
}

fs::path make_dev_runtime(const fs::path& dir, const fs::path& script)
{
    fs::create_directories(dir / "dist");
    fs::copy_file(script, dir / "dist/server.mjs", fs::copy_options::overwrite_existing);
    return dir;
}

fs::path make_installed_prefix(const fs::path& prefix)
{
    // The real install rules, then the fixture in place of the stand-in server.
    const std::vector<std::string> command = {test_support::paths::cmake_command,
                                              "--install",
                                              test_support::paths::build_dir,
                                              "--component",
                                              "tallyvox",
                                              "--prefix",
                                              prefix.string()};
    if (test_support::run_quietly(command) != 0)
        throw std::runtime_error("cmake --install into " + prefix.string() + " failed");
    const fs::path runtime = prefix / "lib/Tallyvox/resources/runtime";
    if (!fs::is_regular_file(runtime / "server.mjs") || !fs::is_symlink(prefix / "lib/Tallyvox/resources/bin/node"))
        throw std::runtime_error("the installed layout lacks the server or bin/node");
    fs::copy_file(fixture_script(), runtime / "server.mjs", fs::copy_options::overwrite_existing);
    return prefix;
}

Child start_shell(const fs::path& executable, const Environment& env, const fs::path& log_dir,
                  const std::vector<std::string>& args, const fs::path& cwd)
{
    static std::atomic<int> starts = 0;
    const fs::path stderr_file =
        log_dir / ("shell-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(++starts));
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child({
        .argv = std::move(argv),
        .environment = env,
        .cwd = cwd.empty() ? std::nullopt : std::optional<fs::path>(cwd),
        .in = test_support::Stream::null(),
        .out = test_support::Stream::null(),
        .err = test_support::Stream::to_file(stderr_file),
    });
}

}  // namespace shelltest
