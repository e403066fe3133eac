// What /proc tells about processes: whether one is still there, its parent,
// descendants, arguments and environment, and waiting for one to be gone. A
// process that ends while it is being read is simply gone: nothing here
// throws for that (see files.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessInfo {
    pid_t pid = -1, parent = -1;
    std::string name;  // /proc/PID/comm (cut at 15 characters)
    std::filesystem::path exe, cwd;
    std::vector<std::string> args;
    std::map<std::string, std::string> environment;
};

// Every process on the machine, by the numbered entries of /proc.
std::vector<pid_t> all_pids();
// A live process (zombies aside); nothing when it is gone.
std::optional<ProcessInfo> process_info(pid_t pid);
// A process that has ended (gone, or a zombie nobody has reaped yet).
bool process_gone(pid_t pid);
// Waits until `pid` has ended; false on timeout.
bool wait_gone(pid_t pid, std::chrono::milliseconds timeout);

std::optional<pid_t> parent_of(pid_t pid);
// Whether `pid` is `ancestor` or one of its descendants (a few levels deep).
bool descends_from(pid_t pid, pid_t ancestor);
std::vector<std::string> arguments_of(pid_t pid);
std::map<std::string, std::string> environment_of(pid_t pid);
std::string name_of(pid_t pid);  // comm

// Live processes other than this one whose environment holds name=value:
// what a test marks a start with is inherited by all it starts, orphans too.
std::vector<ProcessInfo> processes_with(const std::string& name, const std::string& value);
// Waits until none is left; those still there after the timeout.
std::vector<ProcessInfo> wait_none_with(const std::string& name, const std::string& value,
                                        std::chrono::milliseconds timeout);

}  // namespace test_support
