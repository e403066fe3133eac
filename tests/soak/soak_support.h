// What the fault and soak tests add to the shell tests' harness: a shell run
// whose every descendant carries a marker in its environment, so that what it
// leaves behind can be counted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace soak {

using namespace std::chrono_literals;
using shelltest::fs::path;
using test_support::wait_gone;  // waits until a pid has ended; false on timeout

// A development runtime directory holding `script` (the fixture server unless
// another is given) as dist/server.mjs.
inline path make_runtime(const path& dir, const path& script = shelltest::fixture_script())
{
    return shelltest::make_dev_runtime(dir, script);
}

struct Process {
    pid_t pid = 0;
    std::string name;  // /proc/PID/comm
};

// Live processes (zombies aside) whose starting environment holds
// "SOAK_MARK=<marker>". The shell's server and WebKit's helper processes
// inherit the shell's environment, so this finds them even once orphaned.
std::vector<Process> marked_processes(const std::string& marker);
// Waits until no marked process is left, or the timeout passes; the rest.
std::vector<Process> wait_marked_gone(const std::string& marker, std::chrono::milliseconds timeout);
// Counts by name: "node", "WebKitWebProcess", "WebKitNetworkProcess", ...
std::map<std::string, int> by_name(const std::vector<Process>& processes);
std::string describe(const std::map<std::string, int>& counts);

// Every live process of that name on the machine (others' included).
int count_named(const std::string& name);

// Entries directly inside `dir` (0 when it does not exist).
std::size_t entry_count(const path& dir);

// A fresh marker for one test.
std::string new_marker();

// Our crashing fixtures must not leave core files behind.
void no_core_files();

}  // namespace soak
