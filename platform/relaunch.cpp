#include "platform/relaunch.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace platform {

bool spawn_installation(const ProcessStart& start) {
    auto program = start.installation_path();
    if (!program) return false;
    const std::string path = program->string();

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (std::size_t i = 1; i < start.args.size(); ++i) argv.push_back(const_cast<char*>(start.args[i].c_str()));
    argv.push_back(nullptr);

    // The new instance gets the standard streams and nothing else of ours: an
    // inherited descriptor (the old server's input pipe, WebKit's sockets) would
    // keep the old instance's resources alive in it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // GLib and WebKit block or ignore some signals in their threads; the new
    // program starts with the defaults, as if the user had started it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
}

}  // namespace platform
