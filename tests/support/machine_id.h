// A program started with a machine id of the test's choosing: in a private
// mount namespace of its own, with the test's files bind-mounted over
// /etc/machine-id and /var/lib/dbus/machine-id, so that neither the machine's
// real id nor any other program's view of it changes. Needs root.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// Why the machine id of a started program cannot be chosen here (not root,
// no unshare, no /etc/machine-id to bind over); empty when it can.
std::string machine_id_namespace_unavailable();

// `argv` run with `etc_file` over /etc/machine-id and `dbus_file` over
// /var/lib/dbus/machine-id (where that file exists). The program keeps the
// process id of the first program of the result, which ends in an exec of it.
std::vector<std::string> with_machine_id_files(const std::filesystem::path& etc_file,
                                               const std::filesystem::path& dbus_file,
                                               const std::vector<std::string>& argv);

}  // namespace test_support
