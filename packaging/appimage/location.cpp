/*
 * Turns an absolute path into one without symbolic links, checking from the root down that each
 * directory on the way passes the trust test. Parts wait in one queue and move to a resolved list
 * as they are checked; a link's target goes back into the queue and takes the same route. Missing
 * directories are created on the way unless the caller asks for failure.
 */
#include "packaging/appimage/location.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <vector>

#include "base/trusted_directory.h"
#include "packaging/appimage/text.h"

namespace appimage {

namespace {

constexpr int max_link_expansions = 40;  // as the kernel allows

// Empty parts are dropped: "/a//b/" gives "a" and "b", and "/" gives none.
std::deque<std::string> components_of(const std::string& path)
{
    std::deque<std::string> parts;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts)
{
    if (parts.empty())
        return "/";
    std::string path;
    for (const auto& part : parts)
        path += "/" + part;
    return path;
}

}  // namespace

bool is_trusted_directory(const struct stat& st, uid_t uid)
{
    return S_ISDIR(st.st_mode) && base::is_trusted_directory_entry(st.st_uid, st.st_mode, uid);
}

Result<std::string> trusted_directory(const std::string& path, Missing missing)
{
    if (path.empty() || path[0] != '/')
        return fail("not an absolute path: " + printable(path));
    const uid_t uid = geteuid();
    const auto untrusted = [&](const std::string& at) {
        return fail(printable(at) + " can be changed by another user");
    };

    std::deque<std::string> pending = components_of(path);
    std::vector<std::string> resolved;
    struct stat st;
    if (lstat("/", &st) != 0)
        return fail_errno("cannot inspect", "/");
    if (!is_trusted_directory(st, uid))
        return untrusted("/");
    // Counted over the whole path, so links that point at each other end in an error instead of an
    // endless loop: 40 are followed, the 41st fails.
    int expansions = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".")
            continue;
        // Earlier links are already replaced by their targets, so this reaches the real parent:
        // with /a linking to /x/y, "/a/.." gives /x. At the root it stays there.
        if (part == "..") {
            if (!resolved.empty())
                resolved.pop_back();
            continue;
        }
        resolved.push_back(part);
        const std::string here = joined(resolved);
        if (lstat(here.c_str(), &st) != 0) {
            if (errno != ENOENT || missing == Missing::Fail)
                return fail_errno("cannot use", printable(here));
            // EEXIST means another process made the entry first; the second lstat then puts
            // whatever is there through the same checks.
            if (mkdir(here.c_str(), 0700) != 0 && errno != EEXIST)
                return fail_errno("cannot create", printable(here));
            if (lstat(here.c_str(), &st) != 0)
                return fail_errno("cannot inspect", printable(here));
        }
        if (S_ISLNK(st.st_mode)) {
            // The link lies in a trusted directory, so its target is the
            // choice of this user or root; the target is checked in turn.
            if (++expansions > max_link_expansions)
                return fail("too many symbolic links in " + printable(path));
            char target[PATH_MAX];
            const ssize_t length = readlink(here.c_str(), target, sizeof target - 1);
            if (length <= 0)
                return fail_errno("cannot read the link", printable(here));
            // Without the link's own name, a relative target continues from the directory that
            // holds the link.
            resolved.pop_back();
            const std::string link(target, static_cast<std::size_t>(length));
            if (link[0] == '/')
                resolved.clear();
            auto parts = components_of(link);
            // The target goes ahead of what is left: in "/a/b/c" with b linking to "x/y", the
            // queue becomes x, y, c and the result /a/x/y/c.
            pending.insert(pending.begin(), parts.begin(), parts.end());
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return fail(printable(here) + " is not a directory");
        if (!is_trusted_directory(st, uid))
            return untrusted(here);
    }
    return joined(resolved);
}

}  // namespace appimage
