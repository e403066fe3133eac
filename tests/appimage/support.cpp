/*
 * Builds small AppDirs, packs them into AppImages, starts programs with their output sent to
 * files, and reads back what the packed AppRun wrote about its own run. The pieces chain:
 * make_appdir() fills a directory, make_appimage() packs it, start() runs a program, and
 * wait_for_file(), read_record() and ended() tell what happened. The shell script in make_appdir()
 * and the parser in read_record() share one format, lines of KEY=value, so a change to one has to
 * be matched in the other.
 */
#include "tests/appimage/support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace appimage_test {

// Written beside and renamed into place: a file that a process has just run
// from can stay busy for writing a moment longer than the process.
void write_text(const fs::path& path, const std::string& text, unsigned mode)
{
    fs::create_directories(path.parent_path());
    const fs::path partial = path.string() + ".partial";
    test_support::write_file(partial, text);
    // Set before the rename, so the file never stands under its final name with another mode; the
    // umask has no effect here.
    fs::permissions(partial, static_cast<fs::perms>(mode));
    fs::rename(partial, path);
}

test_support::Environment with(const std::map<std::string, std::string>& changes)
{
    return test_support::Environment::current().apply_or_remove_empty(changes);
}

void make_appdir(const fs::path& dir, const std::string& marker)
{
    // A test may signal AppRun once $RECORD exists, because the traps are set before the rename.
    // SIGNAL and AFTER lines are appended later, so waiting for the file does not cover them. A 15
    // in $TRAPS replaces the TERM trap that exits with 5.
    write_text(dir / "AppRun", R"sh(#!/bin/sh
rec="$RECORD"
[ -n "$WAIT_FOR" ] && trap 'echo "SIGNAL=TERM" >> "$rec"; exit 5' TERM
for s in $TRAPS; do trap "echo SIGNAL=$s >> \"\$rec\"" "$s"; done
{
  echo "APPIMAGE=$APPIMAGE"
  echo "APPDIR=$APPDIR"
  echo "ARGV0=$ARGV0"
  echo "MARKER=$(cat "$APPDIR/marker")"
  echo "PID=$$"
  for a in "$@"; do echo "ARG=$a"; done
} > "$rec.part" && mv "$rec.part" "$rec"
if [ -n "$WAIT_FOR" ]; then
  while [ ! -e "$WAIT_FOR" ]; do sleep 0.02; done
  echo "AFTER=$(cat "$APPDIR/marker")" >> "$rec"
fi
echo "out from AppRun"
echo "err from AppRun" >&2
exit "${EXIT_CODE:-0}"
)sh",
               0755);
    write_text(dir / "marker", marker + "\n");
    write_text(dir / "tallyvox.desktop", "[Desktop Entry]\nName=Tallyvox\n");
    write_text(dir / "usr/bin/tool", "#!/bin/sh\necho tool\n", 0755);
    write_text(dir / "usr/lib/Tallyvox/resources/runtime/server.js", "// " + marker + "\n");
    // Several data blocks with a tail in a fragment, and blocks of zeros that
    // the image stores as holes.
    std::string blob;
    for (std::size_t i = 0; blob.size() < 300001; ++i)
        blob += std::to_string(i * 2654435761u) + marker;
    // The loop overshoots by part of its last piece; the cut makes the size exactly 300001 bytes.
    blob.resize(300001);
    write_text(dir / "usr/lib/Tallyvox/resources/runtime/blob.bin", blob);
    write_text(dir / "usr/lib/Tallyvox/resources/runtime/sparse.bin", std::string(512 * 1024, '\0') + "end");
    write_text(dir / "usr/share/readonly/inside", "kept\n", 0444);
    // Has to follow the write of "inside": without root, nothing can be created in the directory
    // afterwards.
    fs::permissions(dir / "usr/share/readonly", static_cast<fs::perms>(0555));
    fs::create_directories(dir / "usr/share/empty");
    // Throws if the link exists, so `dir` must not have been filled before.
    fs::create_symlink("usr/bin/tool", dir / "tallyvox");
    fs::create_symlink("../../../bin/tool", dir / "usr/lib/Tallyvox/resources/tool-link");
}

std::string make_appimage(const fs::path& appdir, const fs::path& output, const fs::path& runtime,
                          const std::vector<std::string>& options)
{
    namespace paths = test_support::paths;
    std::vector<std::string> argv = {paths::make_appimage, "--runtime", runtime.string()};
    // Options go ahead of the two positional paths, the AppDir and then the output.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(appdir.string());
    argv.push_back(output.string());
    const auto outcome = run({.argv = std::move(argv)});
    if (outcome.status != 0)
        throw std::runtime_error("make-appimage.sh failed: " + outcome.err);
    return outcome.err;
}

Child start(ChildOptions options, const fs::path& dir)
{
    // Shared by all calls in the process, so children started in one directory, even from several
    // threads, get separate files: child-1.out, child-2.out.
    static std::atomic<unsigned> started{0};
    fs::create_directories(dir);
    const std::string name = "child-" + std::to_string(++started);
    options.out = test_support::Stream::to_file(dir / (name + ".out"));
    options.err = test_support::Stream::to_file(dir / (name + ".err"));
    return Child(std::move(options));
}

Ended ended(Child& child)
{
    const int status = child.wait();
    Ended result;
    // wait() reports a signal as 128 plus its number: 143 becomes signal 15, and status stays -1.
    if (child.ended_by_signal())
        result.signal = status - 128;
    else
        result.status = status;
    result.err = child.stderr_text();
    return result;
}

Record read_record(const fs::path& path)
{
    Record record;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
        // Split at the first "=", so "ARG=--a=b" gives the value "--a=b". For a repeated key other
        // than ARG the last line wins.
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const auto key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "ARG")
            record.args.push_back(value);
        else
            record.values[key] = value;
    }
    return record;
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool fuse_usable(std::string& why)
{
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
        return false;
    }
    close(fd);
    if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0) {
        why = "not root and no fusermount3";
        return false;
    }
    return true;
}

bool is_mounted(const fs::path& path)
{
    // Points are compared as text, so `path` must be spelled as the kernel lists it: absolute,
    // with no character it escapes, such as a space.
    std::istringstream mounts(read_file("/proc/self/mounts"));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string device, point;
        fields >> device >> point;
        if (point == path.string())
            return true;
    }
    return false;
}

}  // namespace appimage_test
