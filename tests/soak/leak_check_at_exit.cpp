// Linked only into the leak-checked shell (tallyvox-lsan): the window shell
// ends the process with _Exit so that no static destructor runs under a
// worker thread, and _Exit skips LeakSanitizer's check at exit. This _Exit runs
// the check first. A leak ends the process with LeakSanitizer's exit code
// instead of the shell's.
#include <sanitizer/lsan_interface.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" [[noreturn]] void _Exit(int status) noexcept
{
    __lsan_do_leak_check();
    // Reached only without a leak; tells the test that the check ran.
    static const char done[] = "leak check at exit: no leaks\n";
    [[maybe_unused]] auto written = ::write(2, done, sizeof done - 1);
    ::syscall(SYS_exit_group, status);
    __builtin_unreachable();
}
