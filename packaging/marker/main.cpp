// tallyvox-marker FILE [deb|rpm|appimage]
//
// With a kind, rewrites the packaging marker in FILE to that kind, in place and
// at the same length; without one, prints the kind FILE carries. A file that
// holds no marker, or more than one, is refused: rewriting the wrong one would
// ship a package that installs its updates the wrong way.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errno_text.h"
#include "config/marker.h"

namespace {

constexpr std::string_view program = "tallyvox-marker";
// The marker is the prefix followed by the code, which fills the rest of its fixed size.
constexpr std::size_t code_size = config::packaging_marker_size - config::packaging_marker_prefix.size();

int fail(std::string_view message)
{
    std::cerr << program << ": " << message << '\n';
    return 1;
}

std::optional<std::string_view> code_for(std::string_view kind)
{
    if (kind == "deb")
        return config::packaging_code_deb;
    if (kind == "rpm")
        return config::packaging_code_rpm;
    if (kind == "appimage")
        return config::packaging_code_appimage;
    return std::nullopt;
}

// The length test also rejects a prefix so near the end of the file that its code is cut off.
bool is_code(std::string_view text)
{
    return text.size() == code_size &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Offsets of every prefix that is followed by a three-letter code.
std::vector<std::size_t> find_markers(std::string_view contents)
{
    std::vector<std::size_t> found;
    const std::string_view prefix = config::packaging_marker_prefix;
    // The search resumes one byte further on, not after the match, so overlapping prefixes are
    // found too. A prefix without a code after it, as a program that searches for markers may
    // contain, is not counted.
    for (std::size_t at = contents.find(prefix); at != std::string_view::npos; at = contents.find(prefix, at + 1))
        if (is_code(contents.substr(at + prefix.size(), code_size)))
            found.push_back(at);
    return found;
}

}  // namespace

// Reads the whole file and insists on exactly one marker before it either prints the kind or
// overwrites the code. Failures return 1 with a message.
int main(int argc, char** argv)
{
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << "usage: " << program << " FILE [deb|rpm|appimage]\n"
                  << "Rewrites the packaging marker of FILE in place, or prints the kind it carries.\n";
        return 0;
    }
    if (argc != 2 && argc != 3)
        return fail("usage: tallyvox-marker FILE [deb|rpm|appimage]");

    const std::string path = argv[1];
    std::optional<std::string_view> new_code;
    // The kind is checked before the file is touched.
    if (argc == 3) {
        new_code = code_for(argv[2]);
        if (!new_code)
            return fail("unknown kind `" + std::string(argv[2]) + "` (expected deb, rpm or appimage)");
    }

    std::ifstream input(path, std::ios::binary);
    if (!input)
        return fail(base::errno_text("cannot read " + path, errno));
    std::string contents((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (input.bad())
        return fail(base::errno_text("cannot read " + path, errno));

    std::vector<std::size_t> markers = find_markers(contents);
    if (markers.empty())
        return fail(path + " holds no packaging marker");
    if (markers.size() > 1)
        return fail(path + " holds the packaging marker " + std::to_string(markers.size()) +
                    " times; refusing to choose one");

    const std::size_t code_offset = markers.front() + config::packaging_marker_prefix.size();
    if (!new_code) {
        // The copy stays within `contents`, since find_markers accepts a prefix only with a full
        // code behind it.
        config::PackagingMarker marker{};
        std::copy_n(contents.begin() + static_cast<std::ptrdiff_t>(markers.front()), marker.size(), marker.begin());
        std::optional<std::string_view> kind = config::installer_kind(config::packaging_kind_of(marker));
        // A code without a known kind is shown by its letters and still counts as success.
        std::cout << (kind ? std::string(*kind) : "unknown (" + contents.substr(code_offset, code_size) + ")") << '\n';
        return 0;
    }

    // Without O_TRUNC or O_CREAT, the existing file keeps its length and all its other bytes.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(base::errno_text("cannot open " + path + " for writing", errno));
    // Only the code is written, at its own offset; the prefix is already there.
    ssize_t written = ::pwrite(fd, new_code->data(), new_code->size(), static_cast<off_t>(code_offset));
    // errno is saved now because the later calls, close among them, may change it.
    int write_error = written < 0 ? errno : 0;
    // fsync runs only after a complete write, and its result counts: a disk error may appear only
    // at the flush.
    bool synced = written == static_cast<ssize_t>(new_code->size()) && ::fsync(fd) == 0;
    int sync_error = synced ? 0 : errno;
    ::close(fd);
    // A short write, say 2 bytes of 3, sets no errno, so it is reported as EIO.
    if (written != static_cast<ssize_t>(new_code->size()))
        return fail(base::errno_text("cannot write " + path, write_error != 0 ? write_error : EIO));
    if (!synced)
        return fail(base::errno_text("cannot flush " + path, sync_error));
    return 0;
}
