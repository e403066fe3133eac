// The release tool's command lines: long options only, each either a flag or
// followed by one value ("--version 1.2.3" or "--version=1.2.3"). A command
// declares its options in one table that binds each to the variable it fills,
// so that reading the line is one call and no option is read in two places.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace release {

// The error of a command: one line for standard error, and the exit status.
struct Failure {
    std::string message;
    int status = 1;
};

inline constexpr int exit_usage = 2;

Failure usage_error(std::string message);

// Called with the option's value; an error text refuses the line.
using OptionAction = std::function<std::expected<void, std::string>(const std::string& value)>;

// Where an option goes: a value given at most once, a flag, a value that may
// be repeated (in the order given), or an action for options whose meaning
// depends on their place on the line.
using OptionTarget = std::variant<std::optional<std::string>*, bool*, std::vector<std::string>*, OptionAction>;

struct OptionSpec {
    std::string_view name;  // without "--"
    OptionTarget target;
    bool takes_value = true;  // for an action; flags (bool*) never take one
};

// Reads `args` into the table's variables, in order. Refused: an argument
// that is not an option, an option not in the table, a flag with a value, an
// option without one, and a single-value option given twice.
// With `help`, the flag --help is read into it besides the table.
std::expected<void, Failure> bind_options(std::span<const std::string> args, std::span<const OptionSpec> table,
                                          bool* help = nullptr);

// The same, with --help: true when help was asked for, so that the command
// prints it and does nothing else.
std::expected<bool, Failure> bind_options_or_help(std::span<const std::string> args, std::span<const OptionSpec> table);

// A descriptor number given as text ("--password-fd 3").
std::expected<int, Failure> parse_descriptor(std::string_view option, const std::string& text);

}  // namespace release
