#include "update/manifest.h"

#include <algorithm>

#include "base/rfc3339.h"

namespace update {
namespace {

constexpr std::size_t max_quoted_text = 64;

std::string describe(const nlohmann::json& value)
{
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null: return "null";
    case Type::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Type::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Type::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Type::number_float: return "floating point `" + value.dump() + "`";
    case Type::string: {
        const auto& text = value.get_ref<const std::string&>();
        // Quoted as JSON so that control characters in a hostile answer stay visible.
        if (text.size() <= max_quoted_text)
            return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        nlohmann::json head = text.substr(0, max_quoted_text);
        std::string quoted = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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

const nlohmann::json* member(const nlohmann::json& object, std::string_view name)
{
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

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
    if (version && alias)
        return std::unexpected("duplicate field `version`");
    if (!version)
        version = alias;
    if (!version)
        return std::unexpected(missing_field("version"));
    if (!version->is_string())
        return std::unexpected(json_type_error(*version, "a string"));
    std::string_view text = version->get_ref<const std::string&>();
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

// The nesting is measured by a scan ahead of the parse: cheaper than a parser
// callback, and exact for every text that parses. The result is the number of
// object members the text writes: its colons outside strings.
std::expected<std::size_t, std::string> check_nesting(std::string_view body)
{
    int depth = 0;
    std::size_t members = 0;
    bool in_string = false, escaped = false;
    for (char c : body) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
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

// Watches the parser's events for a member of the manifest given twice. The
// parser reports a key with the depth of the object it belongs to (1 for the
// top level) and an object's start with the depth outside it, so the platform
// entries are the objects that start at depth 2 inside "platforms".
class DuplicateFinder {
public:
    std::optional<std::string> duplicate;

    void see(int depth, nlohmann::json::parse_event_t event, const nlohmann::json& parsed)
    {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
        case Event::key:
            if (depth == 1)
                top_key(parsed.get_ref<const std::string&>());
            else if (depth == 3 && in_platforms_)
                entry_key(parsed.get_ref<const std::string&>());
            break;
        case Event::object_start:
            if (depth == 1 && last_top_is_platforms_)
                in_platforms_ = true;
            else if (depth == 2 && in_platforms_)
                entry_seen_ = 0;
            break;
        case Event::object_end:
            if (depth == 1)
                in_platforms_ = false;
            break;
        default: break;
        }
    }

private:
    enum : unsigned { Version = 1, Notes = 2, PubDate = 4, Url = 8, Signature = 16, Platforms = 32 };

    void top_key(const std::string& key)
    {
        last_top_is_platforms_ = key == "platforms";
        // "name" is another spelling of "version": either twice, or both, is the same fault.
        unsigned bit = key == "version" || key == "name" ? Version
                       : key == "notes"                  ? Notes
                       : key == "pub_date"               ? PubDate
                       : key == "url"                    ? Url
                       : key == "signature"              ? Signature
                       : last_top_is_platforms_          ? Platforms
                                                         : 0u;
        mark(top_seen_, bit, bit == Version ? "version" : key);
    }

    void entry_key(const std::string& key)
    {
        unsigned bit = key == "url" ? Url : key == "signature" ? Signature : 0u;
        mark(entry_seen_, bit, key);
    }

    void mark(unsigned& seen, unsigned bit, const std::string& name)
    {
        if (bit == 0)
            return;
        if ((seen & bit) != 0 && !duplicate)
            duplicate = name;
        seen |= bit;
    }

    unsigned top_seen_ = 0, entry_seen_ = 0;
    bool last_top_is_platforms_ = false, in_platforms_ = false;
};

}  // namespace

std::expected<base::Version, std::string> parse_release_version(std::string_view text)
{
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
    auto version = read_version(value);
    if (!version)
        return std::unexpected(std::move(version.error()));
    manifest.version = std::move(*version);

    auto notes = optional_string(value, "notes");
    if (!notes)
        return std::unexpected(std::move(notes.error()));
    manifest.notes = std::move(*notes);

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
        auto& entries = manifest.platforms.emplace();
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
        manifest.pub_date = std::move(*pub_date);
    }

    if (!manifest.platforms) {
        if (!*url)
            return std::unexpected("the `url` field was not set on the updater response");
        if (!*signature)
            return std::unexpected("the `signature` field was not set on the updater response");
        auto parsed = base::Url::parse(**url);
        if (!parsed)
            return std::unexpected(parsed.error().message);
        manifest.flat = PlatformEntry{.url = std::move(*parsed), .signature = std::move(**signature)};
    }
    return manifest;
}

std::expected<nlohmann::json, std::string> parse_json_body(std::string_view body)
{
    if (auto deep = check_nesting(body); !deep)
        return std::unexpected(std::move(deep.error()));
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
        return ManifestBody{.value = std::move(plain), .duplicate_field = std::nullopt};

    DuplicateFinder finder;
    nlohmann::json value = nlohmann::json::parse(
        body.begin(), body.end(),
        [&finder](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            finder.see(depth, event, parsed);
            return true;
        },
        false);
    if (value.is_discarded())
        return std::unexpected(not_json(body));
    return ManifestBody{.value = std::move(value), .duplicate_field = std::move(finder.duplicate)};
}

std::expected<ReleaseManifest, std::string> read_release_manifest(const ManifestBody& body)
{
    if (body.duplicate_field)
        return std::unexpected("duplicate field `" + *body.duplicate_field + "`");
    return read_release_manifest(body.value);
}

std::vector<std::string> candidate_platform_keys(config::PackagingKind kind)
{
    std::vector<std::string> keys;
    if (auto suffix = config::installer_kind(kind))
        keys.push_back("linux-x86_64-" + std::string(*suffix));
    keys.push_back("linux-x86_64");
    return keys;
}

Result<PlatformEntry> choose_platform_entry(const ReleaseManifest& manifest, config::PackagingKind kind,
                                            const std::optional<std::string>& target_override)
{
    if (manifest.flat)
        return *manifest.flat;
    const auto& entries = *manifest.platforms;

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
