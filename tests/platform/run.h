// Running the probe (or any program) with a changed environment, collecting its
// output and exit status, with a deadline. Also a private X server for tests
// that type or click: keyboard focus and the pointer are per display, so tests
// that use them must not share one with tests running in parallel.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace probe {

struct Outcome {
    int status = -1;       // exit status, or -1 when killed by a signal or the deadline
    bool timed_out = false;
    std::string out, err;
};

// Environment changes: a value sets the variable, nullopt removes it.
using Env = std::map<std::string, std::optional<std::string>>;

inline std::vector<std::string> environment_with(const Env& changes) {
    std::vector<std::string> result;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        if (!changes.contains(name)) result.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) result.push_back(name + "=" + *value);
    return result;
}

inline Outcome run(const std::string& program, const std::vector<std::string>& args, const Env& env = {},
                   std::chrono::seconds deadline = std::chrono::seconds(20)) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that the deadline also ends what it started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = environment_with(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    Outcome outcome;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        outcome.err = std::string("spawn failed: ") + std::strerror(rc);
        return outcome;
    }

    // Output is read until every writer is gone: a program relaunched by the
    // probe shares its streams, so its lines arrive here too.
    const auto end = std::chrono::steady_clock::now() + deadline;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_count = 2;
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timed_out = true;
            kill(-pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!outcome.timed_out && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    return outcome;
}

// The lines of `text` that start with `prefix`, in order.
inline std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// A helper daemon that tells where it listens on a descriptor we give it
// (Xvfb -displayfd, dbus-daemon --print-address); ended when this goes.
class Daemon {
public:
    // `fd_flag` is the argument that takes the descriptor number, joined to it
    // when it ends in "=" and given as the next argument otherwise.
    Daemon(std::vector<std::string> args, const std::string& fd_flag) {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        if (fd_flag.ends_with("=")) {
            args.push_back(fd_flag + fd);
        } else {
            args.push_back(fd_flag);
            args.push_back(fd);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            pid_ = 0;
            close(fds[0]);
            return;
        }
        char c;
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') where_ += c;
        close(fds[0]);
    }
    ~Daemon() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    // What it printed: the display number, the bus address; empty on failure.
    const std::string& where() const { return where_; }

private:
    pid_t pid_ = 0;
    std::string where_;
};

// An Xvfb of our own. Keyboard focus and the pointer belong to a display, so
// tests that type or click must not share one with tests running beside them.
class PrivateDisplay {
public:
    PrivateDisplay() : xvfb_({"Xvfb", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, "-displayfd") {}
    std::string name() const { return xvfb_.where().empty() ? "" : ":" + xvfb_.where(); }

private:
    Daemon xvfb_;
};

// A session bus of our own that activates nothing: only what a test puts on
// it answers.
class PrivateBus {
public:
    explicit PrivateBus(const std::string& config_file)
        : daemon_({"dbus-daemon", "--nofork", "--config-file=" + config_file}, "--print-address=") {}
    const std::string& address() const { return daemon_.where(); }

private:
    Daemon daemon_;
};

}  // namespace probe
