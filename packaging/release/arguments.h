// A small command-line reader for the release tool: long options only, each
// either a flag or followed by one value ("--version 1.2.3" or "--version=1.2.3").
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace release {

struct Option {
    std::string name;   // without "--"
    std::string value;  // empty for a flag
};

// Reads `args` in order. `with_value` names the options that take a value,
// `flags` those that take none; anything else is an error.
std::expected<std::vector<Option>, std::string> read_options(std::span<const std::string> args,
                                                             const std::set<std::string, std::less<>>& with_value,
                                                             const std::set<std::string, std::less<>>& flags);

// The error of a command: one line for standard error, and the exit status.
struct Failure {
    std::string message;
    int status = 1;
};

inline constexpr int exit_usage = 2;

Failure usage_error(std::string message);

}  // namespace release
