// tallyvox-release rollout: changes the share of a published manifest's
// rollout in place. Only the "rollout" member's text changes; every other
// byte of the file stays as it was, so that the signatures, notes and the
// file's layout are exactly what was reviewed when it was first published.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "packaging/release/commands.h"
#include "packaging/release/output_file.h"
#include "packaging/release/rollout_options.h"
#include "update/checker.h"
#include "update/manifest.h"

namespace release {

const char* const rollout_help =
    "usage: tallyvox-release rollout MANIFEST --percent P\n"
    "\n"
    "Sets the share of installations that MANIFEST (a published latest.json) offers\n"
    "its release to, in place: P percent, from 0 (halted) to 100 (everyone). A\n"
    "schedule (\"start\" and \"days\") is kept; the smaller share of the two applies.\n"
    "Installations outside the share are offered the manifest's \"previous\" release,\n"
    "or nothing.\n"
    "\n"
    "Only the \"rollout\" member changes (it is added when there is none); every other\n"
    "byte of the file stays. The new file replaces the old one in one rename, so a\n"
    "server never serves half of it. Refused: a manifest the shell would refuse, a\n"
    "file that is not a regular file (a link is not followed), and P outside 0-100.\n";

namespace {

// A top-level member of a JSON object text: where its value's text is.
struct MemberSpan {
    std::string name;
    std::size_t value_begin = 0, value_end = 0;
};

struct ObjectLayout {
    std::vector<MemberSpan> members;
    std::string first_gap;  // the white space before the first member's name
};

std::size_t skip_space(std::string_view text, std::size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    return at;
}

// Past the string that starts at `at` (its opening quote).
std::size_t skip_string(std::string_view text, std::size_t at)
{
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '"')
            return at + 1;
    }
    return text.size();
}

// Past the value that starts at `at`.
std::size_t skip_value(std::string_view text, std::size_t at)
{
    if (at >= text.size())
        return at;
    if (text[at] == '"')
        return skip_string(text, at);
    if (text[at] == '{' || text[at] == '[') {
        int depth = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '"') {
                at = skip_string(text, at);
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return at + 1;
            ++at;
        }
        return at;
    }
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && text[at] != ' ' &&
           text[at] != '\t' && text[at] != '\n' && text[at] != '\r')
        ++at;
    return at;
}

// The top-level members of `text`, which is known to be a JSON object.
ObjectLayout layout_of(std::string_view text)
{
    ObjectLayout layout;
    // The JSON reader skips a byte order mark at the start, and so must this.
    const std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    std::size_t at = skip_space(text, start) + 1;  // past "{"
    const std::size_t gap_begin = at;
    at = skip_space(text, at);
    layout.first_gap = std::string(text.substr(gap_begin, at - gap_begin));
    while (at < text.size() && text[at] == '"') {
        const std::size_t name_end = skip_string(text, at);
        // The name as JSON reads it, escapes and all.
        MemberSpan member{.name = nlohmann::json::parse(text.substr(at, name_end - at)).get<std::string>()};
        at = skip_space(text, skip_space(text, name_end) + 1);  // past ":"
        member.value_begin = at;
        at = skip_value(text, at);
        member.value_end = at;
        layout.members.push_back(std::move(member));
        at = skip_space(text, at);
        if (at < text.size() && text[at] == ',')
            at = skip_space(text, at + 1);
    }
    return layout;
}

// The rollout's new text: its members as they were, in their order, with
// "percent" set.
std::string rollout_text(const std::optional<nlohmann::ordered_json>& old_rollout, double percent)
{
    nlohmann::ordered_json rollout =
        old_rollout && old_rollout->is_object() ? *old_rollout : nlohmann::ordered_json::object();
    rollout["percent"] = percent_value(percent);
    std::string text = "{";
    bool first = true;
    for (const auto& [name, value] : rollout.items()) {
        if (!first)
            text += ", ";
        first = false;
        text += nlohmann::json(name).dump() + ": " + value.dump();
    }
    return text + "}";
}

std::string system_failure(const std::string& what, int error)
{
    return what + ": " + base::errno_text(error);
}

}  // namespace

std::expected<int, Failure> run_rollout(std::span<const std::string> args)
{
    std::optional<std::string> manifest_path;
    std::vector<std::string> rest;
    // The one argument that is no option, wherever it stands: the value of
    // "--percent P" belongs to the option.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].starts_with("--")) {
            rest.push_back(args[i]);
            if (args[i] == "--percent" && i + 1 < args.size())
                rest.push_back(args[++i]);
        } else if (!manifest_path) {
            manifest_path = args[i];
        } else {
            return std::unexpected(usage_error("unexpected argument `" + args[i] + "`"));
        }
    }
    std::optional<std::string> percent_text;
    const OptionSpec table[] = {{"percent", &percent_text}};
    auto help = bind_options_or_help(rest, table);
    if (!help)
        return std::unexpected(help.error());
    if (*help) {
        std::cout << rollout_help;
        return 0;
    }
    if (!manifest_path)
        return std::unexpected(usage_error("the MANIFEST to change is required"));
    if (!percent_text)
        return std::unexpected(usage_error("--percent is required"));
    auto percent = parse_percent(*percent_text, "percent");
    if (!percent)
        return std::unexpected(percent.error());

    // Read through a descriptor that cannot be a link's, and judged by what
    // was opened, so that the file changed is the file that was read.
    base::UniqueFd fd(::open(manifest_path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::unexpected(Failure{errno == ELOOP ? *manifest_path + " is a symbolic link; give the file itself"
                                                      : system_failure("cannot open " + *manifest_path, errno)});
    struct stat old {};
    if (::fstat(fd.get(), &old) != 0)
        return std::unexpected(Failure{system_failure("cannot read " + *manifest_path, errno)});
    if (!S_ISREG(old.st_mode))
        return std::unexpected(Failure{*manifest_path + " is not a regular file"});
    std::string text;
    char buffer[65536];
    while (text.size() <= update::max_feed_body_bytes) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(Failure{system_failure("cannot read " + *manifest_path, errno)});
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (text.size() > update::max_feed_body_bytes)
        return std::unexpected(Failure{*manifest_path + " is larger than a shell reads (" +
                                       std::to_string(update::max_feed_body_bytes) + " bytes)"});

    auto body = update::parse_manifest_body(text);
    auto read = body ? update::read_release_manifest(*body) : std::unexpected(body.error());
    if (!read)
        return std::unexpected(Failure{"the shell refuses " + *manifest_path + " as it is: " + read.error()});

    const ObjectLayout layout = layout_of(text);
    std::string changed;
    const auto member = std::find_if(layout.members.begin(), layout.members.end(),
                                     [](const MemberSpan& m) { return m.name == "rollout"; });
    if (member != layout.members.end()) {
        const auto old_value = nlohmann::ordered_json::parse(
            std::string_view(text).substr(member->value_begin, member->value_end - member->value_begin));
        changed = text.substr(0, member->value_begin) +
                  rollout_text(old_value.is_null() ? std::nullopt : std::optional(old_value), *percent) +
                  text.substr(member->value_end);
    } else {
        // After the last member, spaced as the first one is.
        const std::size_t at = layout.members.back().value_end;
        const std::string gap = layout.first_gap.empty() ? " " : layout.first_gap;
        changed =
            text.substr(0, at) + "," + gap + "\"rollout\": " + rollout_text(std::nullopt, *percent) + text.substr(at);
    }

    // The last word is the shell's own reader again.
    auto changed_body = update::parse_manifest_body(changed);
    auto reread = changed_body ? update::read_release_manifest(*changed_body) : std::unexpected(changed_body.error());
    if (!reread || !reread->rollout)
        return std::unexpected(
            Failure{"the changed manifest would not read as intended: " + (reread ? "no rollout" : reread.error())});

    // The published file keeps its mode and owner: it is changed, not made.
    const WriteOptions keep{.keep = KeptAttributes{.mode = old.st_mode, .owner = old.st_uid, .group = old.st_gid}};
    if (auto replaced = write_replacing(*manifest_path, changed, "manifest", keep); !replaced)
        return std::unexpected(Failure{replaced.error()});
    std::cout << *manifest_path << ": " << read->version.to_string() << " now rolls out to "
              << percent_value(*percent).dump() << "%"
              << (reread->rollout->schedule ? " at most (its schedule is kept)" : "") << '\n';
    return 0;
}

}  // namespace release
