/*
 * Turns a SpawnOptions record into posix_spawn file actions and attributes, starts the program,
 * and reaps it through a Child that owns the pid. describe() fills a SpawnSetup, Child::spawn()
 * hands that to posix_spawn or posix_spawnp, and run() chains spawn and wait. A pid_ of -1 means
 * there is nothing left to reap: wait(), release() and moving from a Child all leave it so, which
 * keeps a process from being waited for twice.
 */
#include "base/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <utility>

extern char** environ;

namespace base {
namespace {

// Frees the file actions and attributes whatever way the start ends.
class SpawnSetup {
public:
    SpawnSetup()
    {
        actions_error_ = ::posix_spawn_file_actions_init(&actions);
        attributes_error_ = ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        if (actions_error_ == 0)
            ::posix_spawn_file_actions_destroy(&actions);
        if (attributes_error_ == 0)
            ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int error() const { return actions_error_ != 0 ? actions_error_ : attributes_error_; }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

private:
    int actions_error_ = 0;
    int attributes_error_ = 0;
};

int describe(SpawnSetup& setup, const SpawnOptions& options)
{
    // The index is the descriptor to replace: with stdout_fd = 5 and stderr_fd = 1, 5 is copied
    // onto 1, then 1 onto 2, so both streams end at 5.
    const std::array<int, 3> streams{options.stdin_fd, options.stdout_fd, options.stderr_fd};
    for (int target = 0; target < 3; ++target)
        if (streams[target] >= 0)
            if (int error = ::posix_spawn_file_actions_adddup2(&setup.actions, streams[target], target))
                return error;
    if (options.working_directory)
        if (int error = ::posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory->c_str()))
            return error;
    // File actions run in the order they were added, so this comes after the moves: a source such
    // as 7 must still be open when it is copied.
    if (options.other_descriptors == OtherDescriptors::Closed)
        if (int error = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3))
            return error;

    // An attribute set below takes effect only when its flag is set too.
    short flags = 0;
    if (options.signal_mask == SignalMask::Empty) {
        sigset_t empty;
        sigemptyset(&empty);
        if (int error = ::posix_spawnattr_setsigmask(&setup.attributes, &empty))
            return error;
        flags |= POSIX_SPAWN_SETSIGMASK;
    }
    if (options.signal_defaults != SignalDefaults::Inherited) {
        sigset_t defaults;
        if (options.signal_defaults == SignalDefaults::All) {
            sigfillset(&defaults);
        } else {
            sigemptyset(&defaults);
            sigaddset(&defaults, SIGPIPE);
        }
        if (int error = ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults))
            return error;
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    if (options.process_group == ProcessGroup::Own) {
        // Group 0 asks for a new group whose id is the child's pid.
        if (int error = ::posix_spawnattr_setpgroup(&setup.attributes, 0))
            return error;
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    return flags != 0 ? ::posix_spawnattr_setflags(&setup.attributes, flags) : 0;
}

// The result points into the strings of `texts`, which must outlive it unchanged. Two strings give
// three entries, the last being the null that ends the array.
std::vector<char*> pointers(const std::vector<std::string>& texts)
{
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (const std::string& text : texts)
        result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

}  // namespace

std::expected<Child, int> Child::spawn(const SpawnOptions& options)
{
    if (options.argv.empty())
        return std::unexpected(ENOENT);
    SpawnSetup setup;
    if (int error = setup.error())
        return std::unexpected(error);
    if (int error = describe(setup, options))
        return std::unexpected(error);

    std::vector<char*> argv = pointers(options.argv);
    std::vector<char*> envp;
    if (options.environment)
        envp = pointers(*options.environment);
    // An environment that is set but has no entries starts the program with none, as envp then
    // holds just the null.
    char* const* environment = options.environment ? envp.data() : environ;
    pid_t pid = -1;
    int error = options.lookup == ProgramLookup::Path
                    ? ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environment)
                    : ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environment);
    if (error != 0)
        return std::unexpected(error);
    return Child(pid);
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept
{
    // The process held so far is reaped before its pid is overwritten, so assigning can block.
    // Self-assignment must skip this, or it would wait for the child and lose it.
    if (this != &other) {
        (void)wait();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

Child::~Child()
{
    (void)wait();
}

std::expected<int, int> Child::wait()
{
    // waitpid takes -1 to mean any child, and could reap one that has another owner.
    if (pid_ < 0)
        return std::unexpected(ECHILD);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        // A signal can interrupt the wait while the child still runs, so EINTR tries again.
        if (errno != EINTR) {
            int error = errno;
            pid_ = -1;
            return std::unexpected(error);
        }
    }
    pid_ = -1;
    return status;
}

pid_t Child::release()
{
    return std::exchange(pid_, -1);
}

bool exited_with_success(int status)
{
    // A program killed by a signal has no exit code, hence the first test.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::expected<int, ChildError> run(const SpawnOptions& options)
{
    auto child = Child::spawn(options);
    if (!child)
        return std::unexpected(ChildError{ChildError::Step::Start, child.error()});
    auto status = child->wait();
    if (!status)
        return std::unexpected(ChildError{ChildError::Step::Wait, status.error()});
    // A program that exits with 1 is still a successful run here; only the status tells.
    return *status;
}

}  // namespace base
