/*
 * Builds small AppImages, starts them as child processes and reads back what they did. A test
 * fills a directory with make_appdir, packs it with make_appimage and starts the result through
 * Child or run. The packed AppRun script reports its variables and arguments to the path in
 * RECORD, which wait_for_file waits for and read_record parses. Files are written under a
 * temporary name and then renamed, both by write_text and by the script, so a file that exists
 * under its final name is complete.
 */
#include "tests/appimage/support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace appimage_test {

Scratch::Scratch() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string. The directory it
    // makes is open to its owner only.
    std::string pattern = (fs::temp_directory_path() / "tvx-appimage-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

Scratch::~Scratch() {
    // Errors are collected and dropped, because an exception leaving a destructor would end the
    // test program.
    std::error_code ignored;
    // Read-only directories from extracted trees would stop remove_all.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

// Written beside and renamed into place: a file that a process has just run
// from can stay busy for writing a moment longer than the process.
void write_text(const fs::path& path, const std::string& text, unsigned mode) {
    fs::create_directories(path.parent_path());
    const fs::path partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::binary);
        out << text;
        // Closed by hand so that a failure of the final flush shows in the check below; the
        // destructor would swallow it.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + partial.string());
    }
    // Set before the rename, so the file never appears under its final name without its final
    // mode, for instance as an AppRun that cannot be executed yet.
    fs::permissions(partial, static_cast<fs::perms>(mode));
    fs::rename(partial, path);
}

// A file that is missing or unreadable gives an empty string and no error, which the polling
// helpers rely on. Reading to the end of the stream also suits files in /proc, whose reported size
// is 0.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string read_bytes(const fs::path& path) { return read_text(path); }

void write_bytes(const fs::path& path, const std::string& bytes, unsigned mode) { write_text(path, bytes, mode); }

// Needs a directory that has not been filled before, since creating the symbolic links throws if
// they exist. The marker goes into several files, so two trees with different markers give
// different images.
void make_appdir(const fs::path& dir, const std::string& marker) {
    // The script sets its traps first, then completes the record under another name and moves it
    // into place, and only then waits for WAIT_FOR. A record that exists thus means the traps are
    // armed. The shell runs a trap once its current sleep ends, about 20 ms later at most.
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
)sh", 0755);
    write_text(dir / "marker", marker + "\n");
    write_text(dir / "tallyvox.desktop", "[Desktop Entry]\nName=Tallyvox\n");
    write_text(dir / "usr/bin/tool", "#!/bin/sh\necho tool\n", 0755);
    write_text(dir / "usr/lib/Tallyvox/resources/runtime/server.js", "// " + marker + "\n");
    // Several data blocks with a tail in a fragment, and blocks of zeros that
    // the image stores as holes.
    std::string blob;
    for (std::size_t i = 0; blob.size() < 300001; ++i) blob += std::to_string(i * 2654435761u) + marker;
    // With blocks of 128 KiB, 300001 bytes make two full blocks and a tail of 37857.
    blob.resize(300001);
    write_text(dir / "usr/lib/Tallyvox/resources/runtime/blob.bin", blob);
    write_text(dir / "usr/lib/Tallyvox/resources/runtime/sparse.bin", std::string(512 * 1024, '\0') + "end");
    write_text(dir / "usr/share/readonly/inside", "kept\n", 0444);
    // Comes after the file inside has been written, because an ordinary user cannot create
    // anything in a directory of mode 0555.
    fs::permissions(dir / "usr/share/readonly", static_cast<fs::perms>(0555));
    fs::create_directories(dir / "usr/share/empty");
    fs::create_symlink("usr/bin/tool", dir / "tallyvox");
    // Resolved from the directory holding the link: three steps up from usr/lib/Tallyvox/resources
    // is usr, so it leads to usr/bin/tool.
    fs::create_symlink("../../../bin/tool", dir / "usr/lib/Tallyvox/resources/tool-link");
}

void make_appimage(const fs::path& appdir, const fs::path& output) {
    // Throws on failure, so a broken build stops the test at once and not later as a puzzling
    // start error.
    auto outcome = run({.argv = {TVX_MAKE_APPIMAGE, "--runtime", TVX_APPIMAGE_RUNTIME, appdir.string(), output.string()}});
    if (outcome.exit_status != 0) throw std::runtime_error("make-appimage.sh failed: " + outcome.err);
}

Child::Child(const Start& start) {
    std::vector<std::string> env_storage;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto name = text.substr(0, text.find('='));
        // An inherited variable is dropped when the start names it, whatever the new value. With
        // the empty values skipped below, naming a variable with "" removes it from the child's
        // environment.
        if (!start.environment.contains(name)) env_storage.push_back(text);
    }
    for (const auto& [name, value] : start.environment)
        if (!value.empty()) env_storage.push_back(name + "=" + value);
    // These hold pointers into the strings, so each string vector must be complete before its
    // pointers are taken: growing it would move the strings.
    std::vector<char*> env, argv;
    for (auto& entry : env_storage) env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<std::string> args = start.argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Built before the fork, so that the child has only system calls left to make.
    const std::string out = (streams_ / "out").string(), err = (streams_ / "err").string();

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int null = open("/dev/null", O_RDONLY);
        // Output goes to files and not to pipes, so a child can write any amount without blocking
        // while nobody reads.
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (!start.cwd.empty() && chdir(start.cwd.c_str()) != 0) _exit(126);
        // Runs after the chdir and does no search in PATH, so a relative argv[0] such as
        // "./link.AppImage" is looked up in the requested working directory.
        execve(argv[0], argv.data(), env.data());
        // Reached only if execve failed. _exit skips the exit handlers and destructors copied from
        // the parent, which could otherwise remove the parent's scratch directories.
        _exit(127);
    }
}

Child::~Child() {
    // Positive only while nobody has called wait(), so a test that ends early leaves no child
    // running or unreaped.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Call it once per child. It blocks without a limit, and a signal that interrupts it only makes it
// try again.
Outcome Child::wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    // The number may be given to another process once the child is reaped, so the destructor must
    // not signal it.
    pid_ = -1;
    Outcome outcome;
    if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    outcome.out = read_text(streams_ / "out");
    outcome.err = read_text(streams_ / "err");
    return outcome;
}

// The temporary Child lives until the outcome has been returned by value, so its output files are
// read before they are removed.
Outcome run(const Start& start) { return Child(start).wait(); }

Record read_record(const fs::path& path) {
    Record record;
    std::istringstream lines(read_text(path));
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first equals sign, so "ARG=a=b" gives the argument "a=b" and "ARG=" an
        // empty one. Arguments are collected in order, while any other repeated key keeps its last
        // value.
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const auto key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "ARG") record.args.push_back(value);
        else record.values[key] = value;
    }
    return record;
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The file is looked for before the deadline is checked, so one that already exists is found
    // even with a timeout of zero.
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool fuse_usable(std::string& why) {
    // Actually opened, since the device node can exist and still be refused to this user or
    // container.
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
        return false;
    }
    close(fd);
    // Root can mount directly; other users need the setuid helper. The reason is filled in only
    // when the answer is false.
    if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0) {
        why = "not root and no fusermount3";
        return false;
    }
    return true;
}

bool is_mounted(const fs::path& path) {
    std::istringstream mounts(read_text("/proc/self/mounts"));
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string device, point;
        fields >> device >> point;
        // An exact comparison with the second field. The kernel writes a space in a path as \040
        // there, so this works for paths without spaces.
        if (point == path.string()) return true;
    }
    return false;
}

}  // namespace appimage_test
