/*
 * Builds the runtime directory the tests hand to a shell and finds that shell's processes again by
 * scanning /proc. The scan lists numeric entries, looks for the marker in each process's
 * environment and drops the ones that have ended. The waiting functions repeat such checks until a
 * deadline, and the counting ones turn the results into text and totals for a test to compare. No
 * state is kept between calls, so every answer is a fresh snapshot.
 */
#include "soak_support.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace soak {

path fixture_script() { return TVX_SOAK_FIXTURE_SCRIPT; }

path make_runtime(const path& dir, const path& script)
{
    shelltest::fs::create_directories(dir / "dist");
    // Whatever the script is called, it lands as server.mjs; a directory used before gets the new
    // script instead of an error.
    shelltest::fs::copy_file(script, dir / "dist/server.mjs",
                             shelltest::fs::copy_options::overwrite_existing);
    return dir;
}

namespace {

std::string read_all(const path& file)
{
    std::ifstream in(file, std::ios::binary);
    // A /proc file of a process that ends while we read it fails with ESRCH,
    // which the stream library throws; such a process is simply gone.
    try {
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

bool is_zombie(pid_t pid)
{
    const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold spaces or parentheses, so the last ')' is the one
    // that closes it. In "42 (node) Z 1" it is at index 8 and the state letter at index 10. An
    // unreadable or short stat counts as ended.
    const auto paren = stat.rfind(')');
    return stat.empty() || paren == std::string::npos || paren + 2 >= stat.size() ||
           stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

std::vector<pid_t> all_pids()
{
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : shelltest::fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

std::string comm_of(pid_t pid)
{
    std::string name = read_all("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

}  // namespace

std::vector<Process> marked_processes(const std::string& marker)
{
    const std::string needle = "SOAK_MARK=" + marker;
    std::vector<Process> found;
    for (pid_t pid : all_pids()) {
        if (pid == ::getpid())
            continue;
        const std::string environ = read_all("/proc/" + std::to_string(pid) + "/environ");
        // Entries are NUL-separated; match a whole entry.
        std::size_t at = 0;
        bool marked = false;
        while (at < environ.size()) {
            const std::size_t end = environ.find('\0', at);
            const std::size_t length = (end == std::string::npos ? environ.size() : end) - at;
            // The length is compared too, so marker "7-12" does not match an entry
            // "SOAK_MARK=7-123".
            if (environ.compare(at, length, needle) == 0) {
                marked = true;
                break;
            }
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        if (marked && !is_zombie(pid))
            found.push_back({pid, comm_of(pid)});
    }
    return found;
}

std::vector<Process> wait_marked_gone(const std::string& marker, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Scanning comes before the deadline check, so even a zero timeout gives one real answer.
        auto left = marked_processes(marker);
        if (left.empty() || std::chrono::steady_clock::now() >= deadline)
            return left;
        std::this_thread::sleep_for(50ms);
    }
}

std::map<std::string, int> by_name(const std::vector<Process>& processes)
{
    std::map<std::string, int> counts;
    for (const auto& process : processes)
        ++counts[process.name];
    return counts;
}

std::string describe(const std::map<std::string, int>& counts)
{
    if (counts.empty())
        return "none";
    std::string text;
    // The map orders the names, capitals first, as in "WebKitWebProces 2, node 1".
    for (const auto& [name, n] : counts)
        text += (text.empty() ? "" : ", ") + name + " " + std::to_string(n);
    return text;
}

int count_named(const std::string& name)
{
    int n = 0;
    for (pid_t pid : all_pids())
        // comm is cut at 15 characters ("WebKitNetworkPr").
        if (comm_of(pid) == name.substr(0, 15) && !is_zombie(pid))
            ++n;
    return n;
}

std::size_t entry_count(const path& dir)
{
    std::error_code error;
    std::size_t n = 0;
    // The error_code forms keep an unreadable directory from throwing; the count then stops at
    // what was reached.
    for (auto it = shelltest::fs::directory_iterator(dir, error);
         !error && it != shelltest::fs::directory_iterator(); it.increment(error))
        ++n;
    return n;
}

bool wait_gone(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!shelltest::process_gone(pid)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string new_marker()
{
    std::random_device random;
    // The random parts keep markers apart between tests that run in the same process.
    return std::to_string(::getpid()) + "-" + std::to_string(random()) + std::to_string(random());
}

void no_core_files()
{
    // Both the soft and hard limits become 0, and child processes inherit them, so this must run
    // before a shell is started.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace soak
