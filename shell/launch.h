// The first half of the set-up hook: where the runtime server and its tools
// are, and starting it with a fresh port and access token.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/sidecar.h"

namespace platform {
class App;
}

namespace shell {

// An environment variable as text, or unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Program, argument, working directory and tool paths, each as text.
struct LaunchValues {
    std::string program;
    std::string script;
    std::string runtime_dir;
    std::string whisper_bin;
    std::string ffmpeg_bin;
    std::string audio_capture_bin;
};

// Installed mode unless "RUNTIME_DIR" is set to text (an empty value counts as
// set). `resource_dir` is empty when it could not be resolved.
std::expected<LaunchValues, std::string> launch_values(const EnvLookup& env,
                                                       const std::optional<std::filesystem::path>& resource_dir);

// The per-user data directory plus "data", or the temporary directory's.
std::filesystem::path data_dir(const std::optional<std::filesystem::path>& app_data_dir);

struct SpawnRequest {
    std::string program;  // looked up on PATH when it has no '/'
    std::vector<std::string> args;
    std::string working_dir;
    // Added to (or replacing in) the shell's own environment, in this order.
    std::vector<std::pair<std::string, std::string>> env;
    // Left out of the shell's own environment.
    std::vector<std::string> env_removed;
};

struct Spawned {
    ServerProcess process;
    base::UniqueFd stdin_writer;  // the writing end of the child's standard input
};

// Starts the child with a new pipe as its standard input and our own output
// streams. Fails synchronously (with the errno text) when the program cannot
// be run or the working directory cannot be entered.
std::expected<Spawned, std::string> spawn_process(const SpawnRequest& request);

struct LaunchedServer {
    std::uint16_t port = 0;
    std::string token;
    pid_t pid = -1;  // the started process, which must be the one listening on the port
};

// Resolves, starts and registers the server as `Sidecar` in the managed state.
std::expected<LaunchedServer, std::string> launch_server(platform::App& app);

}  // namespace shell
