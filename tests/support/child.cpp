#include "tests/support/child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/files.h"

extern char** environ;

namespace test_support {
namespace {

// Sets up `target` (0, 1 or 2) for `stream`; returns our end of a pipe, or -1.
int arrange(posix_spawn_file_actions_t& actions, int target, const Stream& stream, std::vector<int>& child_ends)
{
    switch (stream.kind) {
    case Stream::Kind::Inherit:
        return -1;
    case Stream::Kind::Output:
        if (target != STDERR_FILENO)
            throw std::runtime_error("only standard error can go with standard output");
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        return -1;
    case Stream::Kind::Null:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        return -1;
    case Stream::Kind::File: {
        const int flags = target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | (stream.append ? O_APPEND : O_TRUNC);
        posix_spawn_file_actions_addopen(&actions, target, stream.file.c_str(), flags, 0600);
        return -1;
    }
    case Stream::Kind::Pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        const int ours = target == 0 ? fds[1] : fds[0];
        const int theirs = target == 0 ? fds[0] : fds[1];
        posix_spawn_file_actions_adddup2(&actions, theirs, target);
        child_ends.push_back(theirs);
        return ours;
    }
    }
    return -1;
}

}  // namespace

Child::Child(ChildOptions options) : own_group_(options.own_group), stop_signal_(options.stop_signal)
{
    if (options.argv.empty())
        throw std::runtime_error("no program to start");
    if (options.out.kind == Stream::Kind::File)
        out_file_ = options.out.file;
    if (options.err.kind == Stream::Kind::File)
        err_file_ = options.err.file;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::vector<int> child_ends;
    try {
        in_fd_ = arrange(actions, STDIN_FILENO, options.in, child_ends);
        out_fd_ = arrange(actions, STDOUT_FILENO, options.out, child_ends);
        err_fd_ = arrange(actions, STDERR_FILENO, options.err, child_ends);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : child_ends)
            ::close(fd);
        for (int fd : {in_fd_, out_fd_, err_fd_})
            if (fd >= 0)
                ::close(fd);
        throw;
    }
    if (options.cwd)
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group_) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }

    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::optional<Envp> envp;
    if (options.environment)
        envp.emplace(options.environment->entries());
    char** env = envp ? envp->get() : environ;

    const int rc = args.front().find('/') == std::string::npos
                       ? ::posix_spawnp(&pid_, args.front().c_str(), &actions, &attributes, argv.data(), env)
                       : ::posix_spawn(&pid_, args.front().c_str(), &actions, &attributes, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (int fd : child_ends)
        ::close(fd);
    if (rc != 0) {
        pid_ = -1;
        for (int fd : {in_fd_, out_fd_, err_fd_})
            if (fd >= 0)
                ::close(fd);
        throw std::runtime_error("cannot start " + args.front() + ": " + std::strerror(rc));
    }
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), own_group_(other.own_group_), stop_signal_(other.stop_signal_), status_(other.status_),
      signalled_(other.signalled_),
      in_fd_(other.in_fd_), out_fd_(other.out_fd_), err_fd_(other.err_fd_), out_file_(std::move(other.out_file_)),
      err_file_(std::move(other.err_file_))
{
    other.pid_ = -1;
    other.in_fd_ = other.out_fd_ = other.err_fd_ = -1;
}

Child::~Child()
{
    if (pid_ > 0 && !status_) {
        signal(stop_signal_);
        wait();
    }
    for (int fd : {in_fd_, out_fd_, err_fd_})
        if (fd >= 0)
            ::close(fd);
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout)
{
    if (status_ || pid_ <= 0)
        return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            note(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Child::note(int status)
{
    signalled_ = !WIFEXITED(status);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Child::wait()
{
    if (status_ || pid_ <= 0)
        return status_.value_or(-1);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    note(status);
    return *status_;
}

void Child::signal(int signal)
{
    if (pid_ <= 0 || status_)
        return;
    ::kill(own_group_ ? -pid_ : pid_, signal);
}

void Child::close_input()
{
    if (in_fd_ >= 0)
        ::close(in_fd_);
    in_fd_ = -1;
}

std::string Child::stdout_text() const { return out_file_.empty() ? std::string() : read_file(out_file_); }

std::string Child::stderr_text() const { return err_file_.empty() ? std::string() : read_file(err_file_); }

}  // namespace test_support
