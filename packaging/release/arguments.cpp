/*
 * Splits command-line words into names and values in one pass and leaves their meaning to the
 * commands. Repeats are kept in order, and required options are not checked here. The first word
 * that does not fit ends the reading with a plain message, which a command passes through
 * usage_error to gain the hint and the usage status.
 */
#include "packaging/release/arguments.h"

namespace release {

Failure usage_error(std::string message)
{
    return Failure{.message = std::move(message) + " (see --help)", .status = exit_usage};
}

std::expected<std::vector<Option>, std::string> read_options(std::span<const std::string> args,
                                                             const std::set<std::string, std::less<>>& with_value,
                                                             const std::set<std::string, std::less<>>& flags)
{
    std::vector<Option> options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (!arg.starts_with("--") || arg.size() == 2)
            return std::unexpected("unexpected argument `" + std::string(arg) + "`");
        arg.remove_prefix(2);
        std::optional<std::string> inline_value;
        // Only the first = divides: --name=a=b has the value a=b, and --name= has an empty one.
        if (auto eq = arg.find('='); eq != std::string_view::npos) {
            inline_value = std::string(arg.substr(eq + 1));
            arg = arg.substr(0, eq);
        }
        const std::string name(arg);
        if (flags.contains(name)) {
            if (inline_value)
                return std::unexpected("--" + name + " takes no value");
            options.push_back({name, {}});
        } else if (with_value.contains(name)) {
            if (inline_value) {
                options.push_back({name, std::move(*inline_value)});
            } else if (i + 1 < args.size()) {
                // The next word is taken whatever it looks like, even with leading dashes, and the
                // index skips it.
                options.push_back({name, args[++i]});
            } else {
                return std::unexpected("--" + name + " needs a value");
            }
        } else {
            return std::unexpected("unknown option --" + name);
        }
    }
    return options;
}

}  // namespace release
