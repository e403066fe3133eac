// Real programs (sh, cat, env, pwd, test, true) started the ways the product
// starts its children; what each start set is read back from inside the child.
#include "base/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <sstream>

#include "base/child_pipes.h"
#include "base/unique_fd.h"

namespace {

// The output of a piped run, with room for all of it.
struct Captured {
    // A raw wait status as waitpid gives it, to be read with exited_with_success(), or the step
    // that failed and its errno value.
    std::expected<int, base::ChildError> status;
    std::string output;
    std::size_t room = 0;  // the capacity the output had, at least the room asked for
};

Captured capture(base::SpawnOptions options, std::string_view input = {}, std::size_t room = 1 << 20)
{
    Captured captured;
    // run_piped() takes the string's capacity as the limit on the output, so the room is asked for
    // with reserve(). That may allocate more than requested, which is why the real capacity is
    // noted before the run.
    captured.output.reserve(room);
    captured.room = captured.output.capacity();
    captured.status = base::run_piped(std::move(options), input, &captured.output);
    return captured;
}

// The "SigBlk:"/"SigIgn:" masks of /proc/self/status, as the child saw them.
std::uint64_t status_mask(const std::string& status, std::string_view field)
{
    std::istringstream lines(status);
    // The rest of the line is a tab and a hexadecimal number; stoull skips the tab.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(field))
            return std::stoull(line.substr(field.size()), nullptr, 16);
    ADD_FAILURE() << "no " << field << " in " << status;
    return 0;
}

constexpr std::uint64_t bit(int signal)
{
    // The kernel's masks hold signal n in bit n - 1, so signal 10 is 0x200.
    return std::uint64_t{1} << (signal - 1);
}

TEST(Child, is_reaped_when_dropped)
{
    pid_t pid = -1;
    {
        auto child = base::Child::spawn({.argv = {"true"}});
        ASSERT_TRUE(child) << child.error();
        pid = child->pid();
    }
    // Had the destructor not reaped the child, waitpid would return its pid, or 0 while it still
    // ran. ECHILD shows that nothing is left to collect.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Child, wait_gives_the_status_once_and_a_released_child_is_left_to_its_owner)
{
    auto child = base::Child::spawn({.argv = {"sh", "-c", "exit 3"}});
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(WIFEXITED(*status));
    // The status is still encoded: an exit with 3 arrives as 768 on Linux, hence the macros.
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_FALSE(base::exited_with_success(*status));
    // The first wait() reaped the child, so the second must report an error rather than repeat the
    // old status.
    EXPECT_EQ(child->wait().error(), ECHILD);

    pid_t pid = -1;
    {
        auto released = base::Child::spawn({.argv = {"true"}});
        ASSERT_TRUE(released) << released.error();
        pid = released->release();
    }
    int raw = 0;
    // After release() the destructor must leave the process alone; had it waited, this call would
    // fail with ECHILD.
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    EXPECT_TRUE(base::exited_with_success(raw));
}

TEST(Child, a_start_that_cannot_happen_fails_with_its_errno_value)
{
    // A working directory that is set but empty counts as a directory that cannot be entered, not
    // as one left out.
    struct Row {
        const char* what;
        base::SpawnOptions options;
        int error;
    } rows[] = {
        {"no program", {.argv = {}}, ENOENT},
        {"not on PATH", {.argv = {"tallyvox-no-such-program"}}, ENOENT},
        // As given: a name without '/' is not looked up on PATH.
        {"not looked up", {.argv = {"true"}, .lookup = base::ProgramLookup::AsGiven}, ENOENT},
        {"missing directory", {.argv = {"true"}, .working_directory = "/nonexistent/dir"}, ENOENT},
        {"empty directory", {.argv = {"true"}, .working_directory = ""}, ENOENT},
    };
    // Each row goes through both spawn() and run(), which have to agree on the errno value; run()
    // also names Start as the failing step.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto child = base::Child::spawn(row.options);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error(), row.error);
        auto ran = base::run(row.options);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().step, base::ChildError::Step::Start);
        EXPECT_EQ(ran.error().errno_value, row.error);
    }
}

TEST(Child, environment_and_working_directory_are_the_given_ones)
{
    // The given list replaces the inherited environment instead of adding to it, so env prints
    // this single line.
    auto env = capture({.argv = {"env"}, .environment = std::vector<std::string>{"ONLY=this"}});
    ASSERT_TRUE(env.status);
    EXPECT_EQ(env.output, "ONLY=this\n");

    auto pwd = capture({.argv = {"/bin/pwd"}, .lookup = base::ProgramLookup::AsGiven, .working_directory = "/"});
    ASSERT_TRUE(pwd.status);
    EXPECT_EQ(pwd.output, "/\n");
}

// A starting thread with SIGUSR1 blocked and SIGPIPE and SIGUSR2 ignored, as
// GLib's threads and a writer to a pipe can be.
TEST(Child, the_signal_state_it_starts_with)
{
    struct Row {
        const char* what;
        base::SignalMask mask;
        base::SignalDefaults defaults;
        std::uint64_t blocked;
        std::uint64_t ignored;
    } rows[] = {
        {"inherited", base::SignalMask::Inherited, base::SignalDefaults::Inherited, bit(SIGUSR1),
         bit(SIGPIPE) | bit(SIGUSR2)},
        {"the server's", base::SignalMask::Empty, base::SignalDefaults::Sigpipe, 0, bit(SIGUSR2)},
        {"a relaunch's", base::SignalMask::Empty, base::SignalDefaults::All, 0, 0},
    };
    // A blocked mask and ignored signals survive exec, so the child shows them unless the start
    // resets them. The ignored signals belong to the whole process and the mask to this thread;
    // both are put back at the end for the tests that follow.
    sigset_t usr1, previous_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask), 0);
    auto previous_pipe = std::signal(SIGPIPE, SIG_IGN);
    auto previous_usr2 = std::signal(SIGUSR2, SIG_IGN);

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto status =
            capture({.argv = {"cat", "/proc/self/status"}, .signal_mask = row.mask, .signal_defaults = row.defaults});
        ASSERT_TRUE(status.status);
        // Only signals arranged by this test are compared, since others may be blocked or ignored
        // by whatever started the tests. No row expects SIGPIPE to be blocked, so a block on it
        // that reached the child would show here.
        EXPECT_EQ(status_mask(status.output, "SigBlk:") & (bit(SIGUSR1) | bit(SIGPIPE)), row.blocked);
        EXPECT_EQ(status_mask(status.output, "SigIgn:") & (bit(SIGPIPE) | bit(SIGUSR2)), row.ignored);
    }

    std::signal(SIGUSR2, previous_usr2);
    std::signal(SIGPIPE, previous_pipe);
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

TEST(Child, descriptors_above_the_standard_streams_are_closed_only_when_asked)
{
    constexpr int high = 57;
    base::UniqueFd open_one(::open("/dev/null", O_RDONLY));  // deliberately not close-on-exec
    ASSERT_TRUE(open_one);
    // A descriptor made by dup2 is not close-on-exec, so it reaches the child unless the start
    // closes it. The high number keeps it apart from the low ones that open() hands out first.
    ASSERT_EQ(::dup2(open_one.get(), high), high);
    base::UniqueFd held(high);

    // The program `test` is itself the child, so /proc/self/fd is its own table and its exit
    // status tells whether the descriptor came through.
    const std::vector<std::string> probe = {"test", "-e", "/proc/self/fd/" + std::to_string(high)};
    auto inherited = base::run({.argv = probe});
    ASSERT_TRUE(inherited);
    EXPECT_TRUE(base::exited_with_success(*inherited));
    auto closed = base::run({.argv = probe, .other_descriptors = base::OtherDescriptors::Closed});
    ASSERT_TRUE(closed);
    EXPECT_FALSE(base::exited_with_success(*closed));
}

// The pid and process group the child read from its own /proc/self/stat.
struct Ids {
    pid_t pid = -1;
    pid_t group = -1;
};

// The program's name stands in parentheses and may hold spaces or a ")", so the fields are counted
// from the last ")". From "123 (cat) R 100 123" this takes pid 123, skips state R and parent 100,
// and takes group 123.
Ids ids_of(const std::string& stat)
{
    Ids ids;
    std::istringstream head(stat);
    head >> ids.pid;
    // The fields after the name: state, parent, process group.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent >> ids.group;
    return ids;
}

TEST(Child, leads_a_process_group_of_its_own_only_when_asked)
{
    auto own = capture({.argv = {"cat", "/proc/self/stat"}, .process_group = base::ProcessGroup::Own});
    ASSERT_TRUE(own.status);
    const Ids leader = ids_of(own.output);
    EXPECT_GT(leader.pid, 0) << own.output;
    // A group's leader is the process whose pid equals the group's number.
    EXPECT_EQ(leader.group, leader.pid);

    auto inherited = capture({.argv = {"cat", "/proc/self/stat"}});
    ASSERT_TRUE(inherited.status);
    const Ids member = ids_of(inherited.output);
    EXPECT_GT(member.pid, 0) << inherited.output;
    EXPECT_EQ(member.group, ::getpgrp());
    EXPECT_NE(member.group, member.pid);
}

TEST(Child, error_output_given_descriptor_1_goes_wherever_the_output_went)
{
    // Descriptor 1 as stderr_fd must mean the child's output after it was redirected, not the
    // standard output of the test. One pipe for both streams also keeps the order in which the
    // lines were written.
    auto pipe = base::make_pipe();
    ASSERT_TRUE(pipe) << pipe.error();
    auto child = base::Child::spawn({.argv = {"sh", "-c", "echo out; echo err >&2; echo more"},
                                     .stdout_fd = pipe->write.get(),
                                     .stderr_fd = STDOUT_FILENO});
    ASSERT_TRUE(child) << child.error();
    // While this process holds a write end, read() never returns 0 and the loop below would not
    // end.
    pipe->write.reset();
    std::string output;
    char chunk[256];
    for (ssize_t got; (got = ::read(pipe->read.get(), chunk, sizeof chunk)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        ASSERT_GT(got, 0) << errno;
        output.append(chunk, static_cast<std::size_t>(got));
    }
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(base::exited_with_success(*status));
    EXPECT_EQ(output, "out\nerr\nmore\n");
}

TEST(ChildPipes, input_is_written_while_output_is_read_and_output_stops_at_the_room_given)
{
    // Far more than a pipe holds, each way: neither side may wait for the other.
    const std::string input(4 << 20, 'x');
    // The input is 4 MiB. If all of it were written before reading began, cat would block on its
    // full output pipe, stop reading, and both sides would hang.
    auto all = capture({.argv = {"cat"}}, input, input.size());
    ASSERT_TRUE(all.status);
    EXPECT_TRUE(base::exited_with_success(*all.status));
    EXPECT_EQ(all.output, input);

    auto some = capture({.argv = {"cat"}}, input, 100);
    ASSERT_TRUE(some.status);
    // cat still succeeds, so the output beyond the room was read and dropped; otherwise cat would
    // have blocked or died of SIGPIPE.
    EXPECT_TRUE(base::exited_with_success(*some.status));
    EXPECT_EQ(some.output, std::string(some.room, 'x'));
    // Makes sure that the output really was cut short.
    EXPECT_LT(some.room, input.size());

    // Error output is read and dropped, so a flood of it blocks nothing.
    auto errors = capture({.argv = {"sh", "-c", "head -c 1000000 /dev/zero >&2; echo done"}});
    ASSERT_TRUE(errors.status);
    EXPECT_EQ(errors.output, "done\n");

    // Without input the child's standard input is closed at once.
    auto none = capture({.argv = {"wc", "-c"}});
    ASSERT_TRUE(none.status);
    EXPECT_EQ(none.output, "0\n");
}

TEST(ChildPipes, the_run_ends_with_the_child_even_when_a_grandchild_keeps_the_output_open)
{
    // The background sleep inherits the output pipe and holds it open for 30 seconds, so a run
    // that waited for end of file would last as long. The shell prints the pid of the sleep and
    // exits at once.
    auto run = capture({.argv = {"sh", "-c", "sleep 30 & echo $!"}});
    ASSERT_TRUE(run.status);
    EXPECT_TRUE(base::exited_with_success(*run.status));
    const pid_t grandchild = static_cast<pid_t>(std::stol(run.output));
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild was still running";
    ::kill(grandchild, SIGTERM);
}

TEST(ChildPipes, writing_to_a_child_that_reads_nothing_fails_with_epipe_and_leaves_no_sigpipe)
{
    // More than a pipe buffers by default, so the write cannot complete before `true` has exited
    // without reading.
    const std::string input(4 << 20, 'x');
    auto run = capture({.argv = {"true"}}, input);
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().step, base::ChildError::Step::Write);
    EXPECT_EQ(run.status.error().errno_value, EPIPE);
    sigset_t pending;
    // A SIGPIPE raised while the signal was blocked would stay pending and strike once it was
    // unblocked, so none may be left behind.
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
