// What the installer tests share: files, programs run to their end, tmpfs
// mounts in a private mount namespace, gzip tar archives. Temporary
// directories and the running of programs are tests/support's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/system_tests.h"
#include "tests/support/temp_dir.h"

namespace install_test {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// A fresh directory (under the system's temporary directory, or a given
// parent), removed afterwards.
using Scratch = test_support::TempDir;
using test_support::system_tests_enabled;  // CI, or an explicit opt-in

Bytes pattern_bytes(std::size_t size, std::uint32_t seed);
// A file of AppImage form (see tests/support/appimage_bytes.h) of `size` bytes
// in all, the rest being pattern_bytes(…, seed).
Bytes appimage_pattern(std::size_t size, std::uint32_t seed);
Bytes read_file(const fs::path& path);
void write_file(const fs::path& path, const Bytes& bytes, unsigned mode = 0644);
void write_text(const fs::path& path, const std::string& text, unsigned mode = 0644);
std::string read_text(const fs::path& path);
unsigned mode_of(const fs::path& path);
// The names in a directory, sorted.
std::vector<std::string> list_directory(const fs::path& path);

struct Outcome {
    int exit_status = -1;  // -1 when killed by a signal
    std::string output;    // standard output and error together
};

// Runs a program and waits (tests/support's run, with standard error in the
// output); `environment` entries are set (an empty value removes the
// variable). Standard input is /dev/null.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {});

// Sets or (for nullopt) removes an environment variable of this test process
// until the object goes.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Moves this test process into a mount namespace of its own, so that what it
// mounts is seen by it and its children only. Empty on success, else why not.
std::string enter_private_mount_namespace();
// Empty on success, else the error.
std::string mount_tmpfs(const fs::path& where, const std::string& size);
std::string bind_mount(const fs::path& from, const fs::path& to);
void unmount(const fs::path& where);

struct ArchiveEntry {
    std::string name;
    Bytes data;
    unsigned mode = 0644;
    long mtime = 1700000000;
    bool directory = false;
};
// A gzip-compressed tar (pax) archive with these entries.
Bytes make_tar_gz(const std::vector<ArchiveEntry>& entries);

// The paths of the built programs the tests drive.
fs::path helper_program();
fs::path marker_program();

}  // namespace install_test
