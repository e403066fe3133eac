/*
 * Reads the files under /proc/PID afresh on each call and turns them into parents, arguments,
 * environments and liveness. The stat file decides whether a process is alive, and the search
 * builds on that: processes_with() walks the numbered entries, keeps those with a matching
 * environment entry and fills in the rest through process_info(). Nothing is cached, so a result
 * describes a moment that may have passed, and the two wait functions ask again until a deadline.
 */
#include "tests/support/proc.h"

#include <unistd.h>

#include <sstream>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/poll.h"

namespace test_support {
namespace {

std::filesystem::path proc_dir(pid_t pid)
{
    return "/proc/" + std::to_string(pid);
}

// The state letter and the parent from /proc/PID/stat; nothing when gone.
std::optional<std::pair<std::string, pid_t>> state_and_parent(pid_t pid)
{
    const std::string stat = read_file(proc_dir(pid) / "stat");
    // The name in parentheses may itself hold spaces and parentheses, so parsing starts after the
    // last one: "42 (a) b) S 7 ..." leaves "S 7 ...", giving state S and parent 7.
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size())
        return std::nullopt;
    std::istringstream rest(stat.substr(paren + 2));
    std::string state;
    pid_t parent = -1;
    rest >> state >> parent;
    return std::make_pair(state, parent);
}

}  // namespace

std::vector<pid_t> all_pids()
{
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return pids;
}

std::optional<ProcessInfo> process_info(pid_t pid)
{
    const auto stat = state_and_parent(pid);
    if (!stat || stat->first == "Z" || stat->first == "X")
        return std::nullopt;
    const auto dir = proc_dir(pid);
    ProcessInfo found{.pid = pid, .parent = stat->second, .name = name_of(pid)};
    // Links that cannot be read, as for another user's process, leave an empty path instead of
    // throwing.
    std::error_code ignored;
    found.exe = std::filesystem::read_symlink(dir / "exe", ignored);
    found.cwd = std::filesystem::read_symlink(dir / "cwd", ignored);
    found.args = arguments_of(pid);
    found.environment = environment_of(pid);
    return found;
}

bool process_gone(pid_t pid)
{
    const auto stat = state_and_parent(pid);
    return !stat || stat->first == "Z" || stat->first == "X";
}

bool wait_gone(pid_t pid, std::chrono::milliseconds timeout)
{
    return poll_until(timeout, std::chrono::milliseconds(5), [&] { return process_gone(pid); });
}

std::optional<pid_t> parent_of(pid_t pid)
{
    const auto stat = state_and_parent(pid);
    if (!stat)
        return std::nullopt;
    return stat->second;
}

bool descends_from(pid_t pid, pid_t ancestor)
{
    // A few levels are enough: launcher, shell, server.
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
        // The test comes before the climb, so a process counts as its own descendant; eight rounds
        // check it and up to seven ancestors.
        if (pid == ancestor)
            return true;
        const auto parent = parent_of(pid);
        if (!parent)
            return false;
        pid = *parent;
    }
    return false;
}

std::vector<std::string> arguments_of(pid_t pid)
{
    return split_nul(read_file(proc_dir(pid) / "cmdline"));
}

std::map<std::string, std::string> environment_of(pid_t pid)
{
    std::map<std::string, std::string> vars;
    // The split is at the first '=', so "A=b=c" gives A the value "b=c"; entries without one are
    // dropped, and emplace keeps the first of two equal names.
    for (const std::string& entry : split_nul(read_file(proc_dir(pid) / "environ")))
        if (const auto eq = entry.find('='); eq != std::string::npos)
            vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    return vars;
}

std::string name_of(pid_t pid)
{
    std::string name = read_file(proc_dir(pid) / "comm");
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

std::vector<ProcessInfo> processes_with(const std::string& name, const std::string& value)
{
    const std::string needle = name + "=" + value;
    std::vector<ProcessInfo> out;
    for (pid_t pid : all_pids()) {
        if (pid == ::getpid())
            continue;
        // The whole entry, not a prefix of a longer value.
        bool marked = false;
        for (const std::string& entry : split_nul(read_file(proc_dir(pid) / "environ")))
            marked = marked || entry == needle;
        if (!marked)
            continue;
        // The process may have ended since its environment was read, and is then left out.
        if (auto found = process_info(pid))
            out.push_back(std::move(*found));
    }
    return out;
}

std::vector<ProcessInfo> wait_none_with(const std::string& name, const std::string& value,
                                        std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = processes_with(name, value);
        // The list is taken before the clock is read, so even a zero timeout makes one full
        // search.
        if (left.empty() || std::chrono::steady_clock::now() >= deadline)
            return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace test_support
