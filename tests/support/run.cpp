/*
 * Starts a child with pipes on its output streams and drains both in one poll loop, so that
 * neither pipe can fill up and block the child while the other is being read. The loop ends when
 * both streams are closed, when the time limit passes or when poll() fails; the child is waited
 * for after that. run_quietly() needs no loop because it captures nothing.
 */
#include "tests/support/run.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {

Outcome run(ChildOptions options, std::optional<std::chrono::milliseconds> time_limit)
{
    const bool merged = options.err.kind == Stream::Kind::Output;
    options.out = Stream::pipe();
    if (!merged)
        options.err = Stream::pipe();
    options.own_group = true;
    Child child(std::move(options));

    Outcome outcome;
    const auto end = std::chrono::steady_clock::now() + time_limit.value_or(std::chrono::milliseconds(0));
    pollfd fds[2] = {{child.output_fd(), POLLIN, 0}, {child.error_fd(), POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    bool open[2] = {true, !merged};
    int open_count = merged ? 1 : 2;
    while (open_count > 0) {
        int wait_ms = -1;
        if (time_limit) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                outcome.timed_out = true;
                child.signal(SIGKILL);
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        // poll() skips negative descriptors and sets their revents to 0, so a closed or merged
        // stream drops out without moving the other's index.
        for (int i = 0; i < 2; ++i)
            fds[i].fd = open[i] ? (i == 0 ? child.output_fd() : child.error_fd()) : -1;
        if (::poll(fds, 2, wait_ms) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup can arrive with data still in the pipe, so only a read of 0 bytes, or an
            // error other than EINTR, closes the stream.
            if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                open[i] = false;
                --open_count;
            }
        }
    }
    const int status = child.wait();
    if (!outcome.timed_out && !child.ended_by_signal())
        outcome.status = status;
    return outcome;
}

int run_quietly(const std::vector<std::string>& argv)
{
    Child child(ChildOptions{.argv = argv, .in = Stream::null(), .out = Stream::null()});
    const int status = child.wait();
    return child.ended_by_signal() ? -1 : status;
}

}  // namespace test_support
