// One started program, described by an options record: its arguments,
// environment and working directory, where its standard streams go, and
// whether it leads a process group of its own. Dropping it ends it (its whole
// group when it leads one) with the stop signal and reaps it, so that a failed
// test leaves nothing running. Throws std::runtime_error when it cannot start.
// It is started by base::Child::spawn; what is added here is for tests: the
// streams opened or piped for it, waits that give up, and the kill on drop.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/environment.h"

namespace test_support {

// Where a standard stream of the child goes.
struct Stream {
    enum class Kind { Inherit, Null, File, Pipe, Output };
    Kind kind = Kind::Inherit;
    std::filesystem::path file;  // Kind::File
    bool append = false;         // Kind::File: append instead of truncating

    static Stream inherit() { return {}; }
    static Stream null() { return {.kind = Kind::Null}; }
    static Stream to_file(std::filesystem::path file, bool append = false)
    {
        return {.kind = Kind::File, .file = std::move(file), .append = append};
    }
    // A pipe whose other end the Child holds (output_fd / error_fd; standard
    // input's end is held until the Child is dropped).
    static Stream pipe() { return {.kind = Kind::Pipe}; }
    // Standard error only: wherever standard output goes, interleaved with it.
    static Stream with_output() { return {.kind = Kind::Output}; }
};

struct ChildOptions {
    // argv[0] is the program; without a '/' it is looked up in PATH.
    std::vector<std::string> argv;
    std::optional<Environment> environment;  // ours when unset
    std::optional<std::filesystem::path> cwd;
    Stream in = Stream::null();
    Stream out = Stream::inherit();
    Stream err = Stream::inherit();
    bool own_group = false;     // leads a process group of its own
    int stop_signal = SIGKILL;  // what dropping it sends
};

class Child {
public:
    explicit Child(ChildOptions options);
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status, 128 + signal for a signal; nothing while still running
    // after `timeout`. Once reaped, the status is kept.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Blocks until it ends; its status as above.
    int wait();
    bool running() { return !wait_exit(std::chrono::milliseconds(0)); }
    // Sends `signal` to it, or to its group when it leads one.
    void signal(int signal);
    // Once reaped: whether a signal ended it (rather than an exit of its own).
    bool ended_by_signal() const { return signalled_; }

    // The pipe ends this object holds for Stream::pipe() (-1 otherwise). A
    // standard input pipe is only held, open until the Child is dropped.
    int output_fd() const { return out_fd_; }
    int error_fd() const { return err_fd_; }

    // What went into the file of Stream::to_file() so far.
    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    void note(int wait_status);

    pid_t pid_ = -1;
    bool own_group_ = false;
    int stop_signal_ = SIGKILL;
    std::optional<int> status_;
    bool signalled_ = false;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::filesystem::path out_file_, err_file_;
};

}  // namespace test_support
