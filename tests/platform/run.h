// Running the probe (or any program) with a changed environment, collecting its
// output and exit status, with a deadline (tests/support's run). Also a private
// X server for tests that type or click: keyboard focus and the pointer are per
// display, so tests that use them must not share one with tests running in
// parallel; and a private session bus.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/run.h"

namespace probe {

using test_support::Outcome;  // status: exit status, or -1 when killed by a signal or the deadline

// Environment changes: a value sets the variable, nullopt removes it.
using Env = std::map<std::string, std::optional<std::string>>;

// Standard input is ours; a program that cannot start gives an outcome whose
// err says so.
inline Outcome run(const std::string& program, const std::vector<std::string>& args, const Env& env = {},
                   std::chrono::seconds deadline = std::chrono::seconds(20))
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    try {
        return test_support::run({.argv = argv,
                                  .environment = test_support::Environment::current().apply(env),
                                  .in = test_support::Stream::inherit()},
                                 deadline);
    } catch (const std::runtime_error& error) {
        Outcome outcome;
        outcome.err = std::string("spawn failed: ") + error.what();
        return outcome;
    }
}

// The lines of `text` that start with `prefix`, in order.
inline std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0)
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// A helper daemon that tells where it listens on a descriptor we give it
// (Xvfb -displayfd, dbus-daemon --print-address); ended (SIGTERM) when this goes.
class Daemon {
public:
    // `fd_flag` is the argument that takes the descriptor number, joined to it
    // when it ends in "=" and given as the next argument otherwise.
    Daemon(std::vector<std::string> args, const std::string& fd_flag)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        // The daemon's end stays open across its exec.
        fcntl(fds[1], F_SETFD, 0);
        const std::string fd = std::to_string(fds[1]);
        if (fd_flag.ends_with("=")) {
            args.push_back(fd_flag + fd);
        } else {
            args.push_back(fd_flag);
            args.push_back(fd);
        }
        try {
            daemon_.emplace(test_support::ChildOptions{
                .argv = args,
                .in = test_support::Stream::inherit(),
                .err = test_support::Stream::null(),
                .stop_signal = SIGTERM,
            });
        } catch (const std::runtime_error&) {}
        close(fds[1]);
        if (daemon_) {
            char c;
            pollfd p{fds[0], POLLIN, 0};
            while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
                where_ += c;
        }
        close(fds[0]);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    // What it printed: the display number, the bus address; empty on failure.
    const std::string& where() const { return where_; }

private:
    std::optional<test_support::Child> daemon_;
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
        : daemon_({"dbus-daemon", "--nofork", "--config-file=" + config_file}, "--print-address=")
    {}
    const std::string& address() const { return daemon_.where(); }

private:
    Daemon daemon_;
};

}  // namespace probe
