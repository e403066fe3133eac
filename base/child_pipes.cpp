/*
 * Runs a child on three fresh pipes and serves them from one poll loop, until all are closed or
 * the child has exited and nothing more is ready. Input is written without blocking, output is
 * kept up to the caller's spare capacity, and error output is read and dropped. SigpipeGuard
 * covers the loop so that a vanished child shows up as a write error. The child is waited for
 * before such an error is returned.
 */
#include "base/child_pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "base/unique_fd.h"

namespace base {
namespace {

// Blocks SIGPIPE for this thread while it writes to a child that may already
// have gone, so that the write fails with EPIPE instead of ending the process,
// and takes back any SIGPIPE that this raised.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &previous_);
    }
    ~SigpipeGuard()
    {
        // A SIGPIPE pending before the guard is not ours and stays. Otherwise the signal must be
        // consumed while still blocked, because restoring the mask first could deliver it.
        if (!was_pending_) {
            timespec no_wait{0, 0};
            while (sigtimedwait(&pipe_set_, nullptr, &no_wait) >= 0) {}
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_set_;
    sigset_t previous_;
    bool was_pending_ = false;
};

}  // namespace

std::expected<int, ChildError> run_piped(SpawnOptions options, std::span<const char> input, std::string* output)
{
    // A failed pipe passes its error down the chain, so testing err covers all three.
    auto in = make_pipe();
    auto out = in ? make_pipe() : std::unexpected(in.error());
    auto err = out ? make_pipe() : std::unexpected(out.error());
    if (!err)
        return std::unexpected(ChildError{ChildError::Step::Pipes, err.error()});

    options.stdin_fd = in->read.get();
    options.stdout_fd = out->write.get();
    options.stderr_fd = err->write.get();
    auto started = Child::spawn(options);
    if (!started)
        return std::unexpected(ChildError{ChildError::Step::Start, started.error()});
    Child child = std::move(*started);
    // If this process kept its copies of the write ends, the readers would never see the end of
    // the child's output.
    in->read.reset();
    out->write.reset();
    err->write.reset();

    SigpipeGuard sigpipe_guard;
    // Non-blocking mode lets a large input go in piece by piece; a blocking write could stall
    // while the child waits for its output to be read.
    UniqueFd to_child = std::move(in->write);
    if (input.empty())
        to_child.reset();
    else
        ::fcntl(to_child.get(), F_SETFL, ::fcntl(to_child.get(), F_GETFL) | O_NONBLOCK);

    // A grandchild may keep the output open long after the child itself is
    // done: stop when the child exits, which its pidfd tells.
    UniqueFd child_exit(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));

    std::optional<int> write_error;
    std::array<char, 16 * 1024> chunk;
    UniqueFd* readers[2] = {&out->read, &err->read};
    bool child_done = false;
    while (*readers[0] || *readers[1] || to_child) {
        std::array<pollfd, 4> fds{};
        nfds_t count = 0;
        // The slots are fixed: 0 output, 1 error, 2 input, 3 child exit. poll skips negative
        // descriptors, so a closed stream can keep its slot.
        for (UniqueFd* reader : readers)
            fds[count++] = {reader->get(), POLLIN, 0};
        fds[count++] = {to_child.get(), POLLOUT, 0};
        fds[count++] = {child_exit.get(), POLLIN, 0};
        int ready = ::poll(fds.data(), count, child_done ? 0 : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;  // nothing more is waiting after the child's exit
        // From here the timeout is 0: data already in the pipes is still drained, but the loop no
        // longer waits for more.
        if (fds[3].revents != 0) {
            child_done = true;
            child_exit.reset();
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            ssize_t got = ::read(readers[i]->get(), chunk.data(), chunk.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0) {
                readers[i]->reset();
                continue;
            }
            if (i == 0 && output != nullptr) {
                // Staying within the capacity avoids a reallocation. With capacity 100 and size
                // 90, 10 bytes of a 50-byte chunk are kept and the rest dropped.
                std::size_t room = output->capacity() - output->size();
                output->append(chunk.data(), std::min(room, static_cast<std::size_t>(got)));
            }
        }
        if (fds[2].revents != 0) {
            ssize_t written = ::write(to_child.get(), input.data(), input.size());
            if (written >= 0) {
                input = input.subspan(static_cast<std::size_t>(written));
            } else if (errno != EINTR && errno != EAGAIN) {
                // The remaining input is given up, but the loop goes on reading so that the child
                // can finish.
                write_error = errno;
                input = {};
            }
            if (input.empty())
                to_child.reset();
        }
    }
    explicit_bzero(chunk.data(), chunk.size());
    to_child.reset();
    out->read.reset();
    err->read.reset();

    auto status = child.wait();
    if (write_error)
        return std::unexpected(ChildError{ChildError::Step::Write, *write_error});
    if (!status)
        return std::unexpected(ChildError{ChildError::Step::Wait, status.error()});
    return *status;
}

}  // namespace base
