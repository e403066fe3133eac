#include "shell/launch.h"

#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/child_process.h"
#include "base/environment.h"
#include "base/errno_text.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "platform/app.h"
#include "platform/startup_marks.h"

extern char** environ;

namespace shell {
namespace {

// Paths are handed to the server as text: bytes that are not UTF-8 become U+FFFD.
std::string as_text(const std::filesystem::path& path)
{
    return base::decode_utf8_lossy(path.native());
}

}  // namespace

std::expected<LaunchValues, std::string> launch_values(const EnvLookup& env,
                                                       const std::optional<std::filesystem::path>& resource_dir)
{
    std::optional<std::filesystem::path> resources;
    if (resource_dir)
        resources = *resource_dir / "resources";

    LaunchValues values;
    if (auto runtime_dir = env("RUNTIME_DIR")) {
        values.program = env("NODE_BIN").value_or("node");
        values.script = "dist/server.mjs";
        values.whisper_bin = env("WHISPER_BIN").value_or("whisper-cli");
        values.ffmpeg_bin = env("FFMPEG_BIN").value_or("ffmpeg");
        values.runtime_dir = std::move(*runtime_dir);
    } else {
        if (!resources)
            return std::unexpected("resource dir not found");
        values.program = as_text(*resources / "bin/node");
        values.script = "server.mjs";
        values.runtime_dir = as_text(*resources / "runtime");
        values.whisper_bin = as_text(*resources / "bin/whisper-cli");
        values.ffmpeg_bin = as_text(*resources / "bin/ffmpeg");
    }

    if (auto audio_capture = env("AUDIO_CAPTURE_BIN"))
        values.audio_capture_bin = std::move(*audio_capture);
    else if (resources)
        values.audio_capture_bin = as_text(*resources / "bin/audio-capture");
    return values;
}

std::filesystem::path data_dir(const std::optional<std::filesystem::path>& app_data_dir)
{
    if (app_data_dir)
        return *app_data_dir / "data";
    return base::system_temp_directory() / "data";
}

std::expected<Spawned, std::string> spawn_process(const SpawnRequest& request)
{
    auto pipe = base::make_pipe();
    if (!pipe)
        return std::unexpected(base::os_error_text(pipe.error()));
    base::UniqueFd reader = std::move(pipe->read);
    base::UniqueFd writer = std::move(pipe->write);

    // The environment: ours without the names we set or remove, then ours
    // in order.
    std::set<std::string, std::less<>> replaced;
    for (const auto& [name, value] : request.env)
        replaced.insert(name);
    replaced.insert(request.env_removed.begin(), request.env_removed.end());
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        if (!replaced.contains(name))
            entries.emplace_back(text);
    }
    for (const auto& [name, value] : request.env)
        entries.push_back(name + "=" + value);

    std::vector<std::string> argv;
    argv.push_back(request.program);
    argv.insert(argv.end(), request.args.begin(), request.args.end());

    // An empty program name is not looked up anywhere.
    if (request.program.empty())
        return std::unexpected(base::os_error_text(ENOENT));
    auto child = base::Child::spawn({
        .argv = std::move(argv),
        .environment = std::move(entries),
        // Always entered, so that an empty directory fails the start too.
        .working_directory = std::filesystem::path(request.working_dir),
        .stdin_fd = reader.get(),
        // GTK's threads may have blocked signals, and a server must not
        // inherit an ignored SIGPIPE.
        .signal_mask = base::SignalMask::Empty,
        .signal_defaults = base::SignalDefaults::Sigpipe,
        // Its own group, which the exit ends as a whole.
        .process_group = base::ProcessGroup::Own,
    });
    if (!child)
        return std::unexpected(base::os_error_text(child.error()));
    // The shell's exit path waits for the server; the process is handed on.
    const pid_t pid = child->release();
    return Spawned{.process = {.pid = pid}, .stdin_writer = std::move(writer)};
}

std::expected<LaunchedServer, std::string> launch_server(platform::App& app)
{
    std::optional<std::filesystem::path> resource_dir;
    if (auto dir = app.resource_dir())
        resource_dir = std::move(*dir);
    // An empty development variable is kept as set, so that RUNTIME_DIR=""
    // fails the spawn instead of quietly selecting installed mode.
    auto values =
        launch_values([](const char* name) { return base::env_value(name, base::EmptyValue::Kept); }, resource_dir);
    if (!values)
        return std::unexpected(values.error());

    auto port = free_port();
    if (!port)
        return std::unexpected(port.error());
    auto token = base::uuid_v4();
    if (!token)
        return std::unexpected("could not retrieve random bytes for uuid: " + token.error().message());

    std::optional<std::filesystem::path> app_data;
    if (auto dir = app.app_data_dir())
        app_data = std::move(*dir);
    const std::filesystem::path data = data_dir(app_data);

    auto spawned = spawn_process({
        .program = values->program,
        .args = {values->script},
        .working_dir = values->runtime_dir,
        .env =
            {
                {"PORT", std::to_string(*port)},
                {"AUTH_TOKEN", *token},
                {"APP_DATA", data.native()},  // a path: handed over as bytes
                {"WHISPER_BIN", values->whisper_bin},
                {"FFMPEG_BIN", values->ffmpeg_bin},
                {"AUDIO_CAPTURE_BIN", values->audio_capture_bin},
                {"SHELL_MANAGED", "1"},
            },
        // GTK takes the desktop's start-up notification id out of our
        // environment when it starts, so that no child of ours answers the
        // notification meant for our window. The server is started before
        // GTK is, and must not see it either.
        .env_removed = {"DESKTOP_STARTUP_ID"},
    });
    if (!spawned)
        return std::unexpected("failed to spawn desktop-runtime server: " + spawned.error());
    platform::mark_startup("server-spawned", std::to_string(spawned->process.pid));

    const pid_t pid = spawned->process.pid;
    app.manage(Sidecar(spawned->process, std::move(spawned->stdin_writer)));
    return LaunchedServer{.port = *port, .token = std::move(*token), .pid = pid};
}

}  // namespace shell
