// Reading a whole file. A file of /proc may vanish, or fail half-read, while
// its process ends: that reads as empty, never as an error or an exception,
// since such a process is simply gone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// The bytes of `file`; empty when it cannot be opened or read.
std::string read_file(const std::filesystem::path& file);
// The bytes of a file that must be there; throws std::runtime_error when it
// cannot be opened or read.
std::string read_existing_file(const std::filesystem::path& file);
// Writes `bytes` into `file`, replacing what it held; throws
// std::runtime_error when it cannot.
void write_file(const std::filesystem::path& file, std::string_view bytes);

// `text` cut at each NUL, as /proc/PID/cmdline and /proc/PID/environ are.
std::vector<std::string> split_nul(const std::string& text);

}  // namespace test_support
