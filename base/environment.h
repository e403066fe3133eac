// Reading the process environment, with one rule for what counts as set: a
// variable that is absent, empty or (read as text) not valid UTF-8 is unset.
// An empty value names no file, directory or program, and would make a path
// built from it relative to wherever the process was started. The one caller
// that needs "" as a value of its own asks for it by name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace base {

// What an empty value reads as.
enum class EmptyValue {
    Unset,
    Kept,  // "" is a value: the shell's development variables, where set-but-empty must fail loudly
};

// The value as text: unset when absent, not valid UTF-8, or empty (unless kept).
std::optional<std::string> env_value(const char* name, EmptyValue empty = EmptyValue::Unset);

// The value as a path, bytes as they are (a path need not be text): unset
// when absent or empty.
std::optional<std::filesystem::path> env_path(const char* name);

// The system's temporary directory, read under one rule by everything that
// puts files there (the installer, the server's fallback data directory, the
// AppImage runtime's mount point): TMPDIR when it is set to text, as every
// variable is read; else "/tmp".
std::filesystem::path system_temp_directory();

// The user's home directory: HOME when it is an absolute path, else the
// password database's entry for the real user when that is absolute.
std::optional<std::filesystem::path> home_directory();

}  // namespace base
