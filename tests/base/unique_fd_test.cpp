/*
 * Checks who closes a file descriptor when base::UniqueFd is dropped, reset, assigned, moved,
 * released or closed, and that base::make_pipe hands out two such owners. The tests remember the
 * raw number and ask the kernel whether it is still open.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace {

// F_GETFD fails on a closed descriptor. The kernel reuses numbers, so the answer is about the old
// descriptor only if nothing has taken its number since.
bool is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

int open_null()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, closes_what_it_holds_when_dropped_reset_or_assigned_over)
{
    int dropped = -1;
    {
        base::UniqueFd fd(open_null());
        dropped = fd.get();
        ASSERT_TRUE(is_open(dropped));
    }
    EXPECT_FALSE(is_open(dropped));

    base::UniqueFd fd(open_null());
    int replaced = fd.get();
    // The new descriptor is opened while the old one is still held, so it gets another number and
    // the check below is not fooled by reuse.
    fd.reset(open_null());
    EXPECT_FALSE(is_open(replaced));
    replaced = fd.get();
    fd = base::UniqueFd(open_null());
    EXPECT_FALSE(is_open(replaced));
    EXPECT_TRUE(is_open(fd.get()));
}

TEST(UniqueFd, moving_or_releasing_hands_the_descriptor_on_open)
{
    base::UniqueFd first(open_null());
    int raw = first.get();
    base::UniqueFd second = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);

    // After release the object no longer closes the descriptor, so the test does it.
    EXPECT_EQ(second.release(), raw);
    EXPECT_FALSE(second);
    EXPECT_TRUE(is_open(raw));
    ::close(raw);
}

TEST(UniqueFd, close_reports_success_once_and_leaves_it_empty)
{
    base::UniqueFd fd(open_null());
    int raw = fd.get();
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd);
    EXPECT_FALSE(is_open(raw));
    // Closing an empty holder is no error.
    EXPECT_EQ(fd.close(), 0);
}

TEST(Pipe, both_ends_are_close_on_exec_and_dropping_the_writer_ends_the_stream)
{
    auto pipe = base::make_pipe();
    ASSERT_TRUE(pipe) << pipe.error();
    EXPECT_EQ(::fcntl(pipe->read.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(pipe->write.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    ASSERT_EQ(::write(pipe->write.get(), "ab", 2), 2);
    // This is the sole write end; were it still open, the second read would block instead of
    // returning 0 for the end of the stream.
    pipe->write.reset();
    char buffer[4];
    EXPECT_EQ(::read(pipe->read.get(), buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string_view(buffer, 2), "ab");
    EXPECT_EQ(::read(pipe->read.get(), buffer, sizeof buffer), 0);
}

}  // namespace
