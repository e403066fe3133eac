#include "tests/support/machine_id.h"

#include <unistd.h>

#include "tests/support/run.h"

namespace test_support {
namespace {

constexpr const char* unshare_program = "/usr/bin/unshare";

// unshare makes the namespace and execs sh, which binds and execs the program:
// one process id from the first exec to the last. A failed bind ends it with
// 125 before the program runs.
constexpr const char* bind_script =
    "etc=$1; dbus=$2; shift 2\n"
    "mount --bind \"$etc\" /etc/machine-id || exit 125\n"
    "if [ -e /var/lib/dbus/machine-id ]; then mount --bind \"$dbus\" /var/lib/dbus/machine-id || exit 125; fi\n"
    "exec \"$@\"\n";

}  // namespace

std::string machine_id_namespace_unavailable()
{
    if (::geteuid() != 0)
        return "choosing the machine id needs root (a private mount namespace and bind mounts)";
    if (::access(unshare_program, X_OK) != 0)
        return std::string("no ") + unshare_program;
    if (!std::filesystem::exists("/etc/machine-id"))
        return "this machine has no /etc/machine-id to bind a test id over";
    static const int probe =
        run_quietly(with_machine_id_files("/etc/machine-id", "/var/lib/dbus/machine-id", {"/bin/true"}));
    if (probe != 0)
        return "unshare --mount with bind mounts fails here (exit status " + std::to_string(probe) + ")";
    return {};
}

std::vector<std::string> with_machine_id_files(const std::filesystem::path& etc_file,
                                               const std::filesystem::path& dbus_file,
                                               const std::vector<std::string>& argv)
{
    std::vector<std::string> wrapped = {
        unshare_program, "--mount", "--propagation",   "private",         "/bin/sh", "-c",
        bind_script,     "sh",      etc_file.string(), dbus_file.string()};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

}  // namespace test_support
