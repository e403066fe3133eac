// Starting programs: one options record for everything a start can set, and
// a child that is reaped when dropped, so that no error path on our side
// leaves a zombie. Errors are errno values, as posix_spawn reports them; the
// child's own setup steps (the working directory, the descriptor moves) run
// before exec and fail the start itself, so a missing directory is known here.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace base {

// How argv[0] is found.
enum class ProgramLookup {
    Path,     // on PATH when it has no '/' (posix_spawnp)
    AsGiven,  // exactly that file, relative to the working directory if relative
};

// The signal mask the program starts with. The thread that starts it may have
// signals blocked (GLib's and WebKit's threads do; so does a writer to a pipe).
enum class SignalMask {
    Inherited,
    Empty,
};

// Which signals the program gets at their default actions rather than
// inheriting an ignored disposition (handled ones are reset by exec anyway).
enum class SignalDefaults {
    Inherited,
    Sigpipe,  // a program must not inherit an ignored SIGPIPE
    All,      // as if the user had started it
};

// Descriptors above the standard streams that are not close-on-exec.
enum class OtherDescriptors {
    Inherited,
    Closed,  // closed from 3 up, whatever their flags
};

// Whether the program leads a process group of its own (its pgid its pid), so
// that it and whatever it starts can be signalled together.
enum class ProcessGroup {
    Inherited,
    Own,
};

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is the program
    ProgramLookup lookup = ProgramLookup::Path;
    // "NAME=value" entries; unset: this process's environment at the start.
    std::optional<std::vector<std::string>> environment;
    // Entered in the child before exec; unset: ours.
    std::optional<std::filesystem::path> working_directory;
    // Made the child's standard input, output and error (dup2'ed in that
    // order, so stderr_fd = 1 sends errors wherever the output went); -1
    // keeps ours.
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    OtherDescriptors other_descriptors = OtherDescriptors::Inherited;
    SignalMask signal_mask = SignalMask::Inherited;
    SignalDefaults signal_defaults = SignalDefaults::Inherited;
    ProcessGroup process_group = ProcessGroup::Inherited;
};

class Child {
public:
    // The errno value of the failure otherwise (ENOENT for an empty argv).
    static std::expected<Child, int> spawn(const SpawnOptions& options);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child left behind by an error on our side is still reaped: this waits.
    ~Child();

    pid_t pid() const { return pid_; }

    // The wait status, or the errno value of the failed wait. The child is
    // gone afterwards either way.
    std::expected<int, int> wait();

    // Hands the process on unreaped, to whoever waits for it (or to nobody,
    // for a program that must outlive us).
    pid_t release();

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

// True for the wait status of a program that exited with 0.
bool exited_with_success(int status);

// Which step of a run failed, and its errno value.
struct ChildError {
    enum class Step {
        Pipes,  // making the pipes to the child
        Start,
        Write,  // writing the child's input
        Wait,
    };
    Step step;
    int errno_value;
};

// Starts the program and waits for it; its wait status.
std::expected<int, ChildError> run(const SpawnOptions& options);

}  // namespace base
