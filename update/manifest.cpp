#include "update/manifest.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "base/rfc3339.h"

namespace update {
namespace {

// In bytes of the raw text, before JSON escaping, which can make the quoted form longer.
constexpr std::size_t max_quoted_text = 64;

std::string describe(const nlohmann::json& value)
{
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null: return "null";
    case Type::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // The parser stores non-negative integers as unsigned, so this case reads them as such; a
    // value above the signed 64-bit maximum would otherwise print as a negative number.
    case Type::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_float: return "floating point `" + value.dump() + "`";
    case Type::string: {
        const auto& text = value.get_ref<const std::string&>();
        // Quoted as JSON so that control characters in a hostile answer stay visible.
        if (text.size() <= max_quoted_text)
            return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // The cut counts bytes and may split a UTF-8 character. The `replace` handler then writes
        // a replacement character where the default handler would throw.
        nlohmann::json head = text.substr(0, max_quoted_text);
        std::string quoted = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Inserting one place before the end puts the dots inside the closing quote: 70 times `a`
        // becomes a quote, 64 times `a`, three dots and a quote.
        quoted.insert(quoted.size() - 1, "...");
        return "string " + quoted;
    }
    case Type::array: return "sequence";
    case Type::object: return "map";
    case Type::binary: return "byte array";
    case Type::discarded: break;
    }
    return "invalid value";
}

std::string missing_field(std::string_view name)
{
    return "missing field `" + std::string(name) + "`";
}

using base::member;

// A member that may be absent or null; otherwise it must be a string.
std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& object,
                                                                       std::string_view name)
{
    const nlohmann::json* value = member(object, name);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        return std::unexpected(json_type_error(*value, "a string"));
    return value->get<std::string>();
}

// `url` is checked in full before `signature`, so an entry with both at fault is reported for its
// URL. An explicit `null` counts as a wrong type here, unlike in optional_string.
std::expected<PlatformEntry, std::string> read_platform_entry(const nlohmann::json& value)
{
    if (!value.is_object())
        return std::unexpected(json_type_error(value, "a platform entry object"));
    const nlohmann::json* url = member(value, "url");
    if (!url)
        return std::unexpected(missing_field("url"));
    if (!url->is_string())
        return std::unexpected(json_type_error(*url, "a string"));
    auto parsed = base::Url::parse(url->get_ref<const std::string&>());
    if (!parsed)
        return std::unexpected(parsed.error().message);
    const nlohmann::json* signature = member(value, "signature");
    if (!signature)
        return std::unexpected(missing_field("signature"));
    if (!signature->is_string())
        return std::unexpected(json_type_error(*signature, "a string"));
    PlatformEntry entry{.url = std::move(*parsed), .signature = signature->get<std::string>()};
    if (const nlohmann::json* blockmap = member(value, "blockmap"); blockmap && blockmap->is_string()) {
        if (auto blockmap_url = base::Url::parse(blockmap->get_ref<const std::string&>()))
            entry.blockmap = std::move(*blockmap_url);
    }
    return entry;
}

std::expected<base::Version, std::string> read_version(const nlohmann::json& object)
{
    const nlohmann::json* version = member(object, "version");
    const nlohmann::json* alias = member(object, "name");
    // The two spellings are different names to the JSON library, so a text that gives each once
    // loses no member in parsing and parse_manifest_body skips its second parse. This test is what
    // refuses such a text. It looks at presence alone, so a `null` in either still counts.
    if (version && alias)
        return std::unexpected("duplicate field `version`");
    if (!version)
        version = alias;
    if (!version)
        return std::unexpected(missing_field("version"));
    if (!version->is_string())
        return std::unexpected(json_type_error(*version, "a string"));
    std::string_view text = version->get_ref<const std::string&>();
    // Measured before parse_release_version strips any leading `v`, so those count towards the
    // limit.
    if (text.size() > max_version_text_bytes)
        return std::unexpected("the `version` field is longer than " + std::to_string(max_version_text_bytes) +
                               " bytes");
    return parse_release_version(text);
}

// Whether `text` is an RFC 3339 date-time; the parser's message when not.
std::expected<void, std::string> check_date_time(const std::string& text)
{
    auto parsed = base::parse_rfc3339(text);
    if (!parsed)
        return std::unexpected(parsed.error());
    return {};
}

// The members of one release, in the order the reader has always taken them.
std::expected<void, std::string> read_release(const nlohmann::json& value, Release& release)
{
    auto version = read_version(value);
    if (!version)
        return std::unexpected(std::move(version.error()));
    release.version = std::move(*version);

    auto notes = optional_string(value, "notes");
    if (!notes)
        return std::unexpected(std::move(notes.error()));
    release.notes = std::move(*notes);

    auto pub_date = optional_string(value, "pub_date");
    if (!pub_date)
        return std::unexpected(std::move(pub_date.error()));

    // Type-checked in every form, even where the map form then ignores them.
    auto url = optional_string(value, "url");
    if (!url)
        return std::unexpected(std::move(url.error()));
    auto signature = optional_string(value, "signature");
    if (!signature)
        return std::unexpected(std::move(signature.error()));

    if (const nlohmann::json* platforms = member(value, "platforms"); platforms && !platforms->is_null()) {
        if (!platforms->is_object())
            return std::unexpected(json_type_error(*platforms, "a map"));
        auto& entries = release.platforms.emplace();
        for (const auto& [key, entry_value] : platforms->items()) {
            // One broken entry rejects the whole manifest, whichever platform it is for.
            auto entry = read_platform_entry(entry_value);
            if (!entry)
                return std::unexpected(std::move(entry.error()));
            entries.emplace(key, std::move(*entry));
        }
    }

    if (*pub_date) {
        if (auto checked = check_date_time(**pub_date); !checked)
            return std::unexpected("invalid value for `pub_date`: " + checked.error());
        release.pub_date = std::move(*pub_date);
    }

    if (!release.platforms) {
        if (!*url)
            return std::unexpected("the `url` field was not set on the updater response");
        if (!*signature)
            return std::unexpected("the `signature` field was not set on the updater response");
        auto parsed = base::Url::parse(**url);
        if (!parsed)
            return std::unexpected(parsed.error().message);
        release.flat = PlatformEntry{.url = std::move(*parsed), .signature = std::move(**signature)};
    }
    return {};
}

// A percent or a number of days: JSON numbers only, so that "50" (a string)
// or true is refused rather than guessed at.
std::optional<double> number_member(const nlohmann::json& object, std::string_view name)
{
    const nlohmann::json* value = member(object, name);
    if (!value || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

std::expected<Rollout, std::string> read_rollout(const nlohmann::json& value)
{
    if (!value.is_object())
        return std::unexpected(json_type_error(value, "an object with `percent`, or `start` and `days`"));
    Rollout rollout;
    if (const nlohmann::json* percent = member(value, "percent"); percent && !percent->is_null()) {
        auto number = number_member(value, "percent");
        if (!number || !(*number >= 0 && *number <= 100))
            return std::unexpected("`percent` must be a number from 0 to 100, not " + percent->dump());
        rollout.percent = *number;
    }
    const nlohmann::json* start = member(value, "start");
    const nlohmann::json* days = member(value, "days");
    const bool has_start = start && !start->is_null(), has_days = days && !days->is_null();
    if (has_start != has_days)
        return std::unexpected(std::string(has_start ? "`start` needs `days`" : "`days` needs `start`"));
    if (has_start) {
        if (!start->is_string())
            return std::unexpected("`start` must be an RFC 3339 date-time, not " + start->dump());
        auto parsed = base::parse_rfc3339(start->get_ref<const std::string&>());
        if (!parsed)
            return std::unexpected("`start` is not an RFC 3339 date-time: " + parsed.error());
        auto number = number_member(value, "days");
        // Finite as well: a parsed text cannot give infinity, but a value built in code can.
        if (!number || !(*number > 0) || !std::isfinite(*number))
            return std::unexpected("`days` must be a positive number, not " + days->dump());
        rollout.schedule = RolloutSchedule{
            .start = std::chrono::sys_seconds(std::chrono::seconds(parsed->unix_seconds)) +
                     std::chrono::milliseconds(parsed->nanosecond / 1'000'000),
            .days = *number,
        };
    }
    if (!rollout.percent && !rollout.schedule)
        return std::unexpected(std::string("it needs `percent`, or `start` and `days`"));
    return rollout;
}

// The nesting is measured by a scan ahead of the parse: cheaper than a parser
// callback, and exact for every text that parses. The result is the number of
// object members the text writes: its colons outside strings.
std::expected<std::size_t, std::string> check_nesting(std::string_view body)
{
    // The text may still be malformed here: `depth` can go below zero or end above it, and the
    // parse that follows refuses such a body. For `{"a":[1]}` the depth peaks at 2 and the result
    // is 1.
    int depth = 0;
    std::size_t members = 0;
    bool in_string = false, escaped = false;
    for (char c : body) {
        if (in_string) {
            // A backslash shields exactly one character, so `\"` does not end the string, while in
            // `\\"` the second backslash is the shielded one and the quote does end it.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Incremented before the comparison, so 128 open levels pass and the 129th is refused.
            if (++depth > max_json_depth)
                return std::unexpected("error decoding response body: JSON nested deeper than " +
                                       std::to_string(max_json_depth) + " levels");
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ':') {
            ++members;
        }
    }
    return members;
}

// The members of every object in `value`: fewer than the text wrote when the
// parser merged two of the same name.
std::size_t count_members(const nlohmann::json& value)
{
    // Recurses once per level, which is why check_nesting has to run on the text first. Arrays add
    // nothing themselves but are walked for the objects inside them.
    std::size_t members = value.is_object() ? value.size() : 0;
    if (value.is_structured())
        for (const auto& child : value)
            members += count_members(child);
    return members;
}

std::string not_json(std::string_view body)
{
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return "error decoding response body: the body is empty";
    return "error decoding response body: the body is not valid JSON";
}

// Watches the parser's events for a member of the manifest given twice. Each
// object and array the parser enters is a frame on a stack, named by where
// it stands: the top level, "previous", "rollout", a "platforms" map, one of
// its entries, or anything else (whose members the reader does not take).
class DuplicateFinder {
public:
    std::optional<std::string> duplicate;
    std::string duplicate_in;

    void see(nlohmann::json::parse_event_t event, const nlohmann::json& parsed)
    {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::object_start: frames_.push_back(child_frame()); break;
        case Event::array_start: frames_.push_back(Frame{.kind = Kind::Other}); break;
        case Event::object_end:
        case Event::array_end:
            if (!frames_.empty())
                frames_.pop_back();
            break;
        case Event::key:
            if (!frames_.empty())
                key(frames_.back(), parsed.get_ref<const std::string&>());
            break;
        default: break;
        }
    }

private:
    enum class Kind { Top, Previous, Rollout, Platforms, Entry, Other };
    struct Frame {
        Kind kind;
        bool in_previous = false;
        unsigned seen = 0;
        std::string last_key;
    };
    enum : unsigned {
        Version = 1,
        Notes = 2,
        PubDate = 4,
        Url = 8,
        Signature = 16,
        Platforms = 32,
        RolloutMember = 64,
        PreviousMember = 128,
        Percent = 256,
        Start = 512,
        Days = 1024,
    };

    Frame child_frame() const
    {
        if (frames_.empty())
            return Frame{.kind = Kind::Top};
        const Frame& parent = frames_.back();
        const std::string& key = parent.last_key;
        switch (parent.kind) {
        case Kind::Top:
            if (key == "previous")
                return Frame{.kind = Kind::Previous, .in_previous = true};
            if (key == "rollout")
                return Frame{.kind = Kind::Rollout};
            [[fallthrough]];
        case Kind::Previous:
            if (key == "platforms")
                return Frame{.kind = Kind::Platforms, .in_previous = parent.in_previous};
            break;
        case Kind::Platforms: return Frame{.kind = Kind::Entry, .in_previous = parent.in_previous};
        default: break;
        }
        return Frame{.kind = Kind::Other};
    }

    void key(Frame& frame, const std::string& key)
    {
        frame.last_key = key;
        unsigned bit = 0;
        std::string name = key;
        switch (frame.kind) {
        case Kind::Top:
        case Kind::Previous:
            // "name" is another spelling of "version": either twice, or both, is the same fault.
            bit = key == "version" || key == "name" ? Version
                  : key == "notes"                  ? Notes
                  : key == "pub_date"               ? PubDate
                  : key == "url"                    ? Url
                  : key == "signature"              ? Signature
                  : key == "platforms"              ? Platforms
                  : key == "rollout"                ? RolloutMember
                  : key == "previous"               ? PreviousMember
                                                    : 0u;
            if (bit == Version)
                name = "version";
            break;
        case Kind::Entry: bit = key == "url" ? Url : key == "signature" ? Signature : 0u; break;
        case Kind::Rollout:
            bit = key == "percent" ? Percent : key == "start" ? Start : key == "days" ? Days : 0u;
            break;
        default: break;
        }
        if (bit == 0)
            return;
        if ((frame.seen & bit) != 0 && !duplicate) {
            duplicate = name;
            duplicate_in = frame.in_previous ? "previous" : frame.kind == Kind::Rollout ? "rollout" : "";
        }
        frame.seen |= bit;
    }

    std::vector<Frame> frames_;
};

}  // namespace

std::expected<base::Version, std::string> parse_release_version(std::string_view text)
{
    // With nothing but `v`s, or an empty text, the search returns npos, which is more than
    // remove_prefix may take; min brings it down to the size. `vv1.2.3` loses 2 characters, `vvv`
    // loses all 3 and the version parser gets an empty text.
    text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
    return base::Version::parse(text);
}

std::string json_type_error(const nlohmann::json& found, std::string_view expected)
{
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::expected<ReleaseManifest, std::string> read_release_manifest(const nlohmann::json& value)
{
    if (!value.is_object())
        return std::unexpected(json_type_error(value, "a release manifest object"));

    ReleaseManifest manifest;
    if (auto release = read_release(value, manifest); !release)
        return std::unexpected(std::move(release.error()));

    if (const nlohmann::json* rollout = member(value, "rollout"); rollout && !rollout->is_null()) {
        auto read = read_rollout(*rollout);
        if (!read)
            return std::unexpected("invalid `rollout`: " + read.error());
        manifest.rollout = std::move(*read);
    }

    if (const nlohmann::json* previous = member(value, "previous"); previous && !previous->is_null()) {
        if (!previous->is_object())
            return std::unexpected("in `previous`: " + json_type_error(*previous, "a release object"));
        // Nested once only: a chain of older releases would be a second
        // feed inside the first, which no installation needs.
        for (std::string_view nested : {"previous", "rollout"})
            if (const nlohmann::json* inner = member(*previous, nested); inner && !inner->is_null())
                return std::unexpected("in `previous`: a previous release has no `" + std::string(nested) +
                                       "` of its own");
        Release& older = manifest.previous.emplace();
        if (auto release = read_release(*previous, older); !release)
            return std::unexpected("in `previous`: " + release.error());
    }
    return manifest;
}

std::expected<nlohmann::json, std::string> parse_json_body(std::string_view body)
{
    if (auto deep = check_nesting(body); !deep)
        return std::unexpected(std::move(deep.error()));
    // No callback and no exceptions: a syntax error comes back as a discarded value, which the
    // next test turns into a message.
    nlohmann::json value = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded())
        return std::unexpected(not_json(body));
    return value;
}

std::expected<ManifestBody, std::string> parse_manifest_body(std::string_view body)
{
    auto members = check_nesting(body);
    if (!members)
        return std::unexpected(std::move(members.error()));
    // The plain parse is the fast one. Only a text that gives some name twice
    // in one object, which a real feed never does, is parsed again with the
    // callback that tells which.
    nlohmann::json plain = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (plain.is_discarded())
        return std::unexpected(not_json(body));
    if (count_members(plain) == *members)
        return ManifestBody{.value = std::move(plain), .duplicate_field = std::nullopt, .duplicate_in = {}};

    DuplicateFinder finder;
    nlohmann::json value = nlohmann::json::parse(
        body.begin(), body.end(),
        [&finder](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            finder.see(event, parsed);
            return true;
        },
        false);
    if (value.is_discarded())
        return std::unexpected(not_json(body));
    return ManifestBody{.value = std::move(value),
                        .duplicate_field = std::move(finder.duplicate),
                        .duplicate_in = std::move(finder.duplicate_in)};
}

std::expected<ReleaseManifest, std::string> read_release_manifest(const ManifestBody& body)
{
    if (body.duplicate_field) {
        std::string message = "duplicate field `" + *body.duplicate_field + "`";
        if (body.duplicate_in == "previous")
            return std::unexpected("in `previous`: " + message);
        if (!body.duplicate_in.empty())
            return std::unexpected("invalid `" + body.duplicate_in + "`: " + message);
        return std::unexpected(std::move(message));
    }
    return read_release_manifest(body.value);
}

std::vector<std::string> candidate_platform_keys(config::PackagingKind kind)
{
    // Most specific first, since choose_platform_entry takes the first key that the manifest has.
    std::vector<std::string> keys;
    if (auto suffix = config::installer_kind(kind))
        keys.push_back("linux-x86_64-" + std::string(*suffix));
    keys.push_back("linux-x86_64");
    return keys;
}

Result<PlatformEntry> choose_platform_entry(const Release& release, config::PackagingKind kind,
                                            const std::optional<std::string>& target_override)
{
    if (release.flat)
        return *release.flat;
    const auto& entries = *release.platforms;

    if (target_override) {
        auto it = entries.find(*target_override);
        if (it == entries.end())
            return std::unexpected(UpdateError{
                UpdateErrorKind::PlatformKeyMissing,
                "the platform `" + *target_override + "` was not found in the response `platforms` object"});
        return it->second;
    }

    std::vector<std::string> candidates = candidate_platform_keys(kind);
    for (const auto& key : candidates)
        if (auto it = entries.find(key); it != entries.end())
            return it->second;

    std::string list = "[";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i)
            list += ", ";
        list += "\"" + candidates[i] + "\"";
    }
    list += "]";
    return std::unexpected(
        UpdateError{UpdateErrorKind::NoMatchingPlatform,
                    "None of the fallback platforms `" + list + "` were found in the response `platforms` object"});
}

}  // namespace update
