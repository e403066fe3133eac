#include "packaging/appimage/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace appimage {

namespace {

constexpr int exec_failed_status = 127;

// Signals whose default action ends a process and that a handler can catch.
// Left at their default, any of them would end the runtime and with it the
// mount, while AppRun ran on without its files.
constexpr int fixed_terminating_signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                                             SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                                             SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

sigset_t terminating_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : fixed_terminating_signals)
        sigaddset(&set, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&set, signal);
    return set;
}

bool is_fault(int signal)
{
    return signal == SIGILL || signal == SIGTRAP || signal == SIGBUS || signal == SIGFPE || signal == SIGSEGV ||
           signal == SIGSYS;
}

volatile sig_atomic_t apprun_pid = 0;

void forward(int signal, siginfo_t* info, void*)
{
    const bool from_kernel = info && info->si_code > 0;
    // A fault of this very process: back to the default action, which the
    // faulting instruction meets again on return.
    if (from_kernel && is_fault(signal)) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(signal, &fallback, nullptr);
        return;
    }
    // A terminal's ^C or hang-up already reaches AppRun, which shares our
    // process group; passing it on again would deliver it twice. Whatever else
    // the kernel raises here (a broken pipe, a file size limit) concerns the
    // runtime's own calls, not AppRun. What a process sends is passed on.
    if (from_kernel)
        return;
    if (apprun_pid > 0)
        kill(apprun_pid, signal);
}

}  // namespace

Result<int> run_apprun(const Launch& launch)
{
    const std::string apprun = launch.appdir + "/AppRun";
    struct stat st;
    if (stat(apprun.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(launch.appimage + ": the AppImage has no AppRun");

    setenv("APPIMAGE", launch.appimage.c_str(), 1);
    setenv("APPDIR", launch.appdir.c_str(), 1);
    setenv("ARGV0", launch.argv0, 1);

    std::vector<char*> argv{const_cast<char*>(apprun.c_str())};
    for (char** argument = launch.arguments; *argument; ++argument)
        argv.push_back(*argument);
    argv.push_back(nullptr);

    // Blocked until the child's pid is known, so that none is lost in between.
    const sigset_t forwarded = terminating_signals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &forwarded, &previous);
    struct sigaction action {};
    action.sa_sigaction = forward;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&forwarded, signal) == 1)
            sigaction(signal, &action, nullptr);

    const pid_t child = fork();
    if (child < 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return fail_errno("cannot fork", "");
    }
    if (child == 0) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal)
            if (sigismember(&forwarded, signal) == 1)
                sigaction(signal, &fallback, nullptr);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        // The flock lock belongs to the open file description, so AppRun and
        // everything it starts hold it too, also if the runtime is killed.
        if (launch.inherited_fd >= 0)
            fcntl(launch.inherited_fd, F_SETFD, 0);
        execv(apprun.c_str(), argv.data());
        std::fprintf(stderr, "tallyvox-appimage: cannot run %s: %s\n", apprun.c_str(), std::strerror(errno));
        _exit(exec_failed_status);
    }
    apprun_pid = child;
    sigprocmask(SIG_SETMASK, &previous, nullptr);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            status = W_EXITCODE(exec_failed_status, 0);
            break;
        }
    }
    apprun_pid = 0;
    return status;
}

void exit_like(int wait_status)
{
    if (WIFEXITED(wait_status))
        std::exit(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int signal = WTERMSIG(wait_status);
        std::fflush(nullptr);
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigaction(signal, &fallback, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        // Core dumps are not ours to make; the status is what callers look at.
        if (signal != SIGQUIT && signal != SIGABRT && signal != SIGSEGV && signal != SIGBUS && signal != SIGFPE &&
            signal != SIGILL && signal != SIGSYS && signal != SIGTRAP)
            raise(signal);
        std::exit(128 + signal);
    }
    std::exit(1);
}

}  // namespace appimage
