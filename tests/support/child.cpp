#include "tests/support/child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/child_process.h"
#include "base/unique_fd.h"
#include "tests/support/files.h"

namespace test_support {
namespace {

std::string failure(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// The descriptor `target` (0, 1 or 2) of the child is given for `stream`, or
// -1 to keep ours. What is opened for it is held in `theirs` until the start;
// our end of a pipe goes to `ours`.
int arrange(int target, const Stream& stream, base::UniqueFd& theirs, base::UniqueFd& ours)
{
    switch (stream.kind) {
    case Stream::Kind::Inherit: return -1;
    case Stream::Kind::Output:
        if (target != STDERR_FILENO)
            throw std::runtime_error("only standard error can go with standard output");
        return STDOUT_FILENO;  // moved after standard output, so wherever that went
    case Stream::Kind::Null:
        theirs.reset(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!theirs)
            throw std::runtime_error(failure("/dev/null", errno));
        return theirs.get();
    case Stream::Kind::File: {
        const int flags = target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | (stream.append ? O_APPEND : O_TRUNC);
        theirs.reset(::open(stream.file.c_str(), flags | O_CLOEXEC, 0600));
        if (!theirs)
            throw std::runtime_error(failure(stream.file.string(), errno));
        return theirs.get();
    }
    case Stream::Kind::Pipe: {
        auto made = base::make_pipe();
        if (!made)
            throw std::runtime_error(failure("pipe", made.error()));
        ours = target == 0 ? std::move(made->write) : std::move(made->read);
        theirs = target == 0 ? std::move(made->read) : std::move(made->write);
        return theirs.get();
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

    // Whatever fails below, the descriptors made so far are closed on the way out.
    std::array<base::UniqueFd, 3> theirs, ours;
    base::SpawnOptions spawn{
        .argv = options.argv,
        .lookup = options.argv.front().find('/') == std::string::npos ? base::ProgramLookup::Path
                                                                      : base::ProgramLookup::AsGiven,
        .working_directory = options.cwd,
        .stdin_fd = arrange(STDIN_FILENO, options.in, theirs[0], ours[0]),
        .stdout_fd = arrange(STDOUT_FILENO, options.out, theirs[1], ours[1]),
        .stderr_fd = arrange(STDERR_FILENO, options.err, theirs[2], ours[2]),
        .process_group = own_group_ ? base::ProcessGroup::Own : base::ProcessGroup::Inherited,
    };
    if (options.environment)
        spawn.environment = options.environment->entries();

    auto child = base::Child::spawn(spawn);
    if (!child)
        throw std::runtime_error(failure("cannot start " + options.argv.front(), child.error()));
    // Reaped here rather than by base::Child, as waits here may give up after a time.
    pid_ = child->release();
    in_fd_ = ours[0].release();
    out_fd_ = ours[1].release();
    err_fd_ = ours[2].release();
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      own_group_(other.own_group_),
      stop_signal_(other.stop_signal_),
      status_(other.status_),
      signalled_(other.signalled_),
      in_fd_(other.in_fd_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_),
      out_file_(std::move(other.out_file_)),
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
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    note(status);
    return *status_;
}

void Child::signal(int signal)
{
    if (pid_ <= 0 || status_)
        return;
    ::kill(own_group_ ? -pid_ : pid_, signal);
}

std::string Child::stdout_text() const
{
    return out_file_.empty() ? std::string() : read_file(out_file_);
}

std::string Child::stderr_text() const
{
    return err_file_.empty() ? std::string() : read_file(err_file_);
}

}  // namespace test_support
