/*
 * Learns what a command read by asking the kernel which pages of a mounted image are in memory,
 * and converts such ranges to text and back. record_start_profile drives the recording: it takes
 * the block size, mounts, runs the command to its end, and lets walk collect the resident ranges
 * while the mount still stands. The ranges are then ordered by file and written out. The output is
 * opened only once the command has succeeded and some range was found. parse_start_profile is the
 * strict reverse of format_start_profile.
 */
#include "packaging/appimage/start_profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "packaging/appimage/fuse_mount.h"
#include "packaging/appimage/squashfs.h"

namespace appimage {

namespace {

constexpr std::string_view header = "tallyvox-start-profile 1";
// Far more than any start reads; a larger claim is a damaged profile.
constexpr std::size_t max_ranges = 1 << 20;
// Bounds the recursion of walk; deeper directories are left out of the profile without an error.
constexpr int max_depth = 32;

// Takes a decimal number and the single space after it off the front of `text`. From "4096 512
// usr/bin/a" it returns 4096 and leaves "512 usr/bin/a". Signs, overflow and a number that ends
// the line give nothing, and `text` is then unchanged.
std::optional<std::uint64_t> number(std::string_view& text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() || end == text.data() + text.size() || *end != ' ')
        return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return value;
}

// A path below the root, as the walk below writes them: no empty, "." or
// ".." component, nothing absolute.
bool sound_path(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.back() == '/')
        return false;
    for (std::size_t at = 0;;) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
            return false;
        if (end == path.size())
            return true;
        at = end + 1;
    }
}

using Resident = std::map<std::string, std::vector<ProfileRange>>;

// Adds to `resident` the ranges of each regular file below `relative` that has pages in memory.
// What cannot be opened, examined or mapped is skipped, so one bad entry does not end the
// recording.
void walk(const std::string& root, const std::string& relative, int depth, std::uint64_t block_size, Resident& resident)
{
    if (depth > max_depth)
        return;
    const std::string dir = relative.empty() ? root : root + "/" + relative;
    DIR* listing = opendir(dir.c_str());
    if (!listing)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    // Closed before the recursion, so that no directory descriptor stays open for each level.
    closedir(listing);
    std::sort(names.begin(), names.end());
    const long page = sysconf(_SC_PAGESIZE);
    for (const std::string& name : names) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        const std::string full = root + "/" + path;
        struct stat st;
        // lstat does not follow symbolic links, so a link is neither a directory nor a regular
        // file here: its target is not counted twice, and no link leads out of the mount.
        if (lstat(full.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            walk(root, path, depth + 1, block_size, resident);
            continue;
        }
        // An empty file cannot be mapped, and the profile does not list itself.
        if (!S_ISREG(st.st_mode) || st.st_size == 0 || path == start_profile_name)
            continue;
        const int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Mapping a file reads none of it; mincore only looks.
        void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        // The mapping stays valid without the descriptor.
        close(fd);
        if (mapped == MAP_FAILED)
            continue;
        // Rounded up, because mincore fills one byte for each page, the partial last one included:
        // 5000 bytes with 4096-byte pages need 2.
        const std::size_t pages = (size + static_cast<std::uint64_t>(page) - 1) / static_cast<std::uint64_t>(page);
        std::vector<unsigned char> in_core(pages);
        const bool looked = mincore(mapped, size, in_core.data()) == 0;
        munmap(mapped, size);
        if (!looked)
            continue;
        // Whole blocks of the image: the read-ahead decodes nothing smaller.
        std::vector<ProfileRange> ranges;
        for (std::size_t index = 0; index < pages; ++index) {
            // Only the lowest bit has a defined meaning.
            if (!(in_core[index] & 1))
                continue;
            const std::uint64_t block = index * static_cast<std::uint64_t>(page) / block_size;
            const std::uint64_t offset = block * block_size;
            const std::uint64_t end = std::min(size, offset + block_size);
            // Pages of the same block or the next one extend the last range. With 4096-byte pages
            // and 131072-byte blocks, page 0 gives 0 to 131072, page 40 lies in block 1 and
            // extends that to 262144, and page 100 lies in block 3 and starts a new range at
            // 393216.
            if (!ranges.empty() && ranges.back().offset + ranges.back().length >= offset) {
                ranges.back().length = end - ranges.back().offset;
            } else {
                ranges.push_back({path, offset, end - offset});
            }
        }
        if (!ranges.empty())
            resident.emplace(path, std::move(ranges));
    }
}

}  // namespace

std::optional<std::vector<ProfileRange>> parse_start_profile(std::string_view text)
{
    // The newline straight after the header keeps a version such as 10 from passing as 1. The one
    // required at the end means that the find below always succeeds.
    if (!text.starts_with(header) || text.size() == header.size() || text[header.size()] != '\n' || text.back() != '\n')
        return std::nullopt;
    text.remove_prefix(header.size() + 1);
    std::vector<ProfileRange> ranges;
    while (!text.empty()) {
        if (ranges.size() >= max_ranges)
            return std::nullopt;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const auto offset = number(line);
        // Without an offset there is no length either, so testing the length covers both.
        const auto length = offset ? number(line) : std::nullopt;
        // The sum wraps below the offset when it overflows. What is left of the line is the path,
        // which may itself contain spaces.
        if (!length || *length == 0 || *offset + *length < *offset || !sound_path(line))
            return std::nullopt;
        ranges.push_back({std::string(line), *offset, *length});
    }
    return ranges;
}

std::string format_start_profile(const std::vector<ProfileRange>& ranges)
{
    std::string text(header);
    text += '\n';
    for (const auto& range : ranges)
        text += std::to_string(range.offset) + ' ' + std::to_string(range.length) + ' ' + range.path + '\n';
    return text;
}

int record_start_profile(const Image& image, const char* output, char** command)
{
    const auto failed = [](const std::string& why) {
        std::fprintf(stderr, "tallyvox-appimage: no start profile recorded: %s\n", why.c_str());
        return 1;
    };
    if (!command[0])
        return failed("no command to record");
    // Taken from the image itself, since walk has to round to its blocks; the image is open here
    // only for this scope.
    std::uint64_t block_size;
    {
        auto fs = Squashfs::open(image);
        if (!fs)
            return failed(fs.error().text);
        block_size = fs->get()->sb.block_size;
    }
    auto mounted = FuseMount::mount(image, Serving::Recording);
    if (!mounted)
        return failed(mounted.error().text);
    FuseMount mount = std::move(*mounted);

    const pid_t child = fork();
    if (child < 0)
        return failed("cannot fork");
    if (child == 0) {
        setenv("APPDIR", mount.mount_point().c_str(), 1);
        execvp(command[0], command);
        // _exit skips the exit handlers and stdio buffers copied from the parent. The status 127
        // makes the parent report the command as failed.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return failed(std::string(command[0]) + " failed");

    Resident resident;
    // This must come after the command's end, when its reads are done, and before the unmount, as
    // walk reaches the files through the mount.
    walk(mount.mount_point(), "", 0, block_size, resident);
    mount.unmount();
    // The files a start reads most first, so that the biggest reader's
    // blocks are in the cache soonest; then by path, which makes the order
    // the same at every recording.
    std::vector<std::pair<std::uint64_t, const std::vector<ProfileRange>*>> files;
    // The map iterates by path, and the pointers stay valid because `resident` is not changed
    // again.
    for (const auto& [path, ranges] : resident) {
        std::uint64_t bytes = 0;
        for (const auto& range : ranges)
            bytes += range.length;
        files.emplace_back(bytes, &ranges);
    }
    // Stability keeps files of equal size in path order.
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<ProfileRange> ranges;
    for (const auto& [bytes, file] : files)
        ranges.insert(ranges.end(), file->begin(), file->end());
    if (ranges.empty())
        return failed("the command read nothing from the image");

    const std::string text = format_start_profile(ranges);
    FILE* out = std::fopen(output, "we");
    if (!out)
        return failed(std::string("cannot write ") + output);
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // fclose flushes the buffer, so a full disk may show only here; it comes first in the
    // condition so that the file is closed even after a short write.
    if (std::fclose(out) != 0 || !written)
        return failed(std::string("cannot write ") + output);
    return 0;
}

}  // namespace appimage
