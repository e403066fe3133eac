/*
 * Finds, counts and names the processes a shell run leaves behind, by the marker they carry in
 * their environment, and holds small helpers for the tests around it. A test takes a fresh marker,
 * puts it in the shell's environment as SOAK_MARK and later asks which processes still hold it.
 * Results pass from the process list through counts by name to text for a failure message.
 */
#include "soak_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <random>

namespace soak {
namespace {

std::vector<Process> named(const std::vector<test_support::ProcessInfo>& found)
{
    std::vector<Process> out;
    for (const auto& process : found)
        out.push_back({process.pid, process.name});
    return out;
}

}  // namespace

std::vector<Process> marked_processes(const std::string& marker)
{
    return named(test_support::processes_with("SOAK_MARK", marker));
}

std::vector<Process> wait_marked_gone(const std::string& marker, std::chrono::milliseconds timeout)
{
    return named(test_support::wait_none_with("SOAK_MARK", marker, timeout));
}

std::map<std::string, int> by_name(const std::vector<Process>& processes)
{
    std::map<std::string, int> counts;
    for (const auto& process : processes)
        ++counts[process.name];
    return counts;
}

// The map's order is the text's order, and capitals sort before small letters: two
// WebKitWebProcess and one node give "WebKitWebProcess 2, node 1".
std::string describe(const std::map<std::string, int>& counts)
{
    if (counts.empty())
        return "none";
    std::string text;
    for (const auto& [name, n] : counts)
        text += (text.empty() ? "" : ", ") + name + " " + std::to_string(n);
    return text;
}

int count_named(const std::string& name)
{
    int n = 0;
    for (pid_t pid : test_support::all_pids())
        // comm is cut at 15 characters ("WebKitNetworkPr").
        if (test_support::name_of(pid) == name.substr(0, 15) && !test_support::process_gone(pid))
            ++n;
    return n;
}

std::size_t entry_count(const path& dir)
{
    std::error_code error;
    std::size_t n = 0;
    // An error, on opening or between entries, ends the loop without throwing, and the count so
    // far is returned.
    for (auto it = shelltest::fs::directory_iterator(dir, error); !error && it != shelltest::fs::directory_iterator();
         it.increment(error))
        ++n;
    return n;
}

std::string new_marker()
{
    std::random_device random;
    return std::to_string(::getpid()) + "-" + std::to_string(random()) + std::to_string(random());
}

void no_core_files()
{
    // Sets the soft and the hard limit, which processes started afterwards inherit.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace soak
