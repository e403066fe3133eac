#include "packaging/appimage/launch.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace appimage {

namespace {

constexpr int forwarded_signals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int exec_failed_status = 127;

volatile sig_atomic_t apprun_pid = 0;

void forward(int signal, siginfo_t* info, void*) {
    // A terminal's ^C or hang-up already reaches AppRun, which shares our
    // process group; passing it on again would deliver it twice.
    if (info && info->si_code == SI_KERNEL) return;
    if (apprun_pid > 0) kill(apprun_pid, signal);
}

}  // namespace

Result<int> run_apprun(const Launch& launch) {
    const std::string apprun = launch.appdir + "/AppRun";
    struct stat st;
    if (stat(apprun.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(launch.appimage + ": the AppImage has no AppRun");

    setenv("APPIMAGE", launch.appimage.c_str(), 1);
    setenv("APPDIR", launch.appdir.c_str(), 1);
    setenv("ARGV0", launch.argv0, 1);

    std::vector<char*> argv{const_cast<char*>(apprun.c_str())};
    for (char** argument = launch.arguments; *argument; ++argument) argv.push_back(*argument);
    argv.push_back(nullptr);

    // Blocked until the child's pid is known, so that none is lost in between.
    sigset_t forwarded, previous;
    sigemptyset(&forwarded);
    for (int signal : forwarded_signals) sigaddset(&forwarded, signal);
    sigprocmask(SIG_BLOCK, &forwarded, &previous);
    struct sigaction action{};
    action.sa_sigaction = forward;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : forwarded_signals) sigaction(signal, &action, nullptr);

    const pid_t child = fork();
    if (child < 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return fail_errno("cannot fork", "");
    }
    if (child == 0) {
        struct sigaction fallback{};
        fallback.sa_handler = SIG_DFL;
        for (int signal : forwarded_signals) sigaction(signal, &fallback, nullptr);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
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

void exit_like(int wait_status) {
    if (WIFEXITED(wait_status)) std::exit(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int signal = WTERMSIG(wait_status);
        std::fflush(nullptr);
        struct sigaction fallback{};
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
