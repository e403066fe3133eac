// What the AppImage tests share: scratch directories, test AppDirs, AppImages
// made by the real build step, and child processes with their own environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace appimage_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

private:
    fs::path path_;
};

void write_text(const fs::path& path, const std::string& text, unsigned mode = 0644);
std::string read_text(const fs::path& path);

// An AppDir whose AppRun records its variables, the "marker" file of the AppDir
// and its arguments into $RECORD (renamed into place when complete); with
// $WAIT_FOR set it then waits for that file, records the marker again and
// answers SIGTERM with status 5; each signal number in $TRAPS it records as a
// line "SIGNAL=<number>" and carries on. It exits with $EXIT_CODE.
// Besides: nested directories, a read-only directory, a symlink, an executable.
void make_appdir(const fs::path& dir, const std::string& marker);

// Packs `appdir` with the build step into `output`.
void make_appimage(const fs::path& appdir, const fs::path& output);

struct Outcome {
    int exit_status = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

struct Start {
    std::vector<std::string> argv;
    std::map<std::string, std::string> environment;  // added to ours; "" removes
    fs::path cwd;
};

// A child process whose standard output and error go to files.
class Child {
public:
    explicit Child(const Start& start);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    Outcome wait();

private:
    pid_t pid_ = -1;
    Scratch streams_;
};

Outcome run(const Start& start);

// The lines "KEY=value" of a record, as a map; repeated ARG lines in order.
struct Record {
    std::map<std::string, std::string> values;
    std::vector<std::string> args;
};
Record read_record(const fs::path& path);
// Waits for a file to appear; false on time-out.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout = 10s);

// Whether this process can mount FUSE file systems, with the reason if not.
bool fuse_usable(std::string& why);

// Whether `path` is a mount point in this process's mount namespace.
bool is_mounted(const fs::path& path);

// The bytes of a file; and writing them back.
std::string read_bytes(const fs::path& path);
void write_bytes(const fs::path& path, const std::string& bytes, unsigned mode = 0755);

}  // namespace appimage_test
