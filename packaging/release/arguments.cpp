/*
 * Turns a command's argument list into filled variables by way of a table of option specs.
 * bind_options walks the arguments from left to right, finds each name in the table, settles
 * whether a value belongs to it and hands both to store, which dispatches on the type of the
 * target. The first error ends the walk, and targets bound before it keep what they received.
 * Refusals leave as a Failure that carries the usage exit status.
 */
#include "packaging/release/arguments.h"

#include <algorithm>
#include <charconv>

namespace release {
namespace {

bool takes_value(const OptionSpec& spec)
{
    if (std::holds_alternative<bool*>(spec.target))
        return false;
    if (std::holds_alternative<OptionAction>(spec.target))
        return spec.takes_value;
    return true;
}

std::expected<void, std::string> store(const OptionSpec& spec, const std::string& value)
{
    const std::string name = "--" + std::string(spec.name);
    return std::visit(
        [&](auto&& target) -> std::expected<void, std::string> {
            using Target = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<Target, std::optional<std::string>*>) {
                if (target->has_value())
                    return std::unexpected(name + " given twice");
                *target = value;
            } else if constexpr (std::is_same_v<Target, bool*>) {
                *target = true;
            } else if constexpr (std::is_same_v<Target, std::vector<std::string>*>) {
                target->push_back(value);
            } else {
                // The action's error text passes on without the option's name, unlike the "given
                // twice" error, so an action that wants the name in its message must put it there.
                return target(value);
            }
            return {};
        },
        spec.target);
}

}  // namespace

Failure usage_error(std::string message)
{
    return Failure{.message = std::move(message) + " (see --help)", .status = exit_usage};
}

std::expected<void, Failure> bind_options(std::span<const std::string> args, std::span<const OptionSpec> table,
                                          bool* help)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A bare "--" has size 2 and is refused as well, so there is no end-of-options marker.
        if (!arg.starts_with("--") || arg.size() == 2)
            return std::unexpected(usage_error("unexpected argument `" + std::string(arg) + "`"));
        arg.remove_prefix(2);
        std::optional<std::string> inline_value;
        // Splits at the first '=': "--notes=a=b" gives the name notes and the value a=b, and
        // "--notes=" gives an empty value that still counts as given.
        if (auto eq = arg.find('='); eq != std::string_view::npos) {
            inline_value = std::string(arg.substr(eq + 1));
            arg = arg.substr(0, eq);
        }
        if (help && arg == "help" && !inline_value) {
            *help = true;
            // Reading goes on after --help, so a bad option later on the line still fails the
            // call.
            continue;
        }
        const auto spec = std::find_if(table.begin(), table.end(), [&](const OptionSpec& s) { return s.name == arg; });
        if (spec == table.end())
            return std::unexpected(usage_error("unknown option --" + std::string(arg)));
        std::string value;
        if (!takes_value(*spec)) {
            if (inline_value)
                return std::unexpected(usage_error("--" + std::string(arg) + " takes no value"));
        } else if (inline_value) {
            value = std::move(*inline_value);
        } else if (i + 1 < args.size()) {
            // Takes the next argument whatever it looks like: "--output --help" binds the text
            // --help to output. Advancing i keeps the loop from reading it again as an option.
            value = args[++i];
        } else {
            return std::unexpected(usage_error("--" + std::string(arg) + " needs a value"));
        }
        if (auto stored = store(*spec, value); !stored)
            return std::unexpected(usage_error(stored.error()));
    }
    return {};
}

std::expected<bool, Failure> bind_options_or_help(std::span<const std::string> args, std::span<const OptionSpec> table)
{
    bool help = false;
    if (auto bound = bind_options(args, table, &help); !bound)
        return std::unexpected(bound.error());
    return help;
}

std::expected<int, Failure> parse_descriptor(std::string_view option, const std::string& text)
{
    int fd = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    // The whole text has to be one number: "3x" stops before its end, an empty text is a
    // conversion error, and "-1" converts but is negative.
    if (error != std::errc() || end != text.data() + text.size() || fd < 0)
        return std::unexpected(usage_error("--" + std::string(option) + " must be a descriptor number"));
    return fd;
}

}  // namespace release
