// Reading the "updater" entry of the plug-in settings.
#include <array>

#include "base/json.h"
#include "update/manifest.h"
#include "update/update.h"

namespace update {
namespace {

// One optional boolean setting. The member pointer tells the loop in read_update_settings which
// field to fill, so a further flag needs, besides its field, only a row in the table.
struct Flag {
    std::string_view name;        // as reported in messages
    std::string_view kebab_name;  // the other accepted spelling
    bool UpdateSettings::*field;
};

constexpr std::array flags{
    Flag{"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
         &UpdateSettings::dangerous_insecure_transport_protocol},
    Flag{"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs",
         &UpdateSettings::dangerous_accept_invalid_certs},
    Flag{"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
         &UpdateSettings::dangerous_accept_invalid_hostnames},
};

using base::member;

}  // namespace

// Stops at the first error and returns its message, dropping whatever was filled in until then.
// Members that it does not look up are ignored, so a misspelt flag leaves its field at the default
// without an error.
std::expected<UpdateSettings, std::string> read_update_settings(const nlohmann::json& value)
{
    if (!value.is_object())
        return std::unexpected(json_type_error(value, "a map"));
    UpdateSettings settings;

    if (const nlohmann::json* endpoints = member(value, "endpoints")) {
        if (!endpoints->is_array())
            return std::unexpected(json_type_error(*endpoints, "a sequence"));
        // One bad entry fails the whole list; the URLs keep the order they are given in.
        for (const auto& endpoint : *endpoints) {
            if (!endpoint.is_string())
                return std::unexpected(json_type_error(endpoint, "a string"));
            auto url = base::Url::parse(endpoint.get_ref<const std::string&>());
            if (!url)
                return std::unexpected(std::move(url.error().message));
            settings.endpoints.push_back(std::move(*url));
        }
    }

    const nlohmann::json* pubkey = member(value, "pubkey");
    // Unlike the other members, the key is required. Only its type is checked here, so an empty
    // string passes.
    if (!pubkey)
        return std::unexpected("missing field `pubkey`");
    if (!pubkey->is_string())
        return std::unexpected(json_type_error(*pubkey, "a string"));
    settings.pubkey = pubkey->get<std::string>();

    // An explicit null counts as absent. An object is kept as raw JSON, its members unchecked
    // here.
    if (const nlohmann::json* windows = member(value, "windows"); windows && !windows->is_null()) {
        if (!windows->is_object())
            return std::unexpected(json_type_error(*windows, "a map"));
        settings.windows = *windows;
    }

    for (const Flag& flag : flags) {
        const nlohmann::json* camel = member(value, flag.name);
        const nlohmann::json* kebab = member(value, flag.kebab_name);
        // Both spellings together are refused even when their values agree, so that neither has to
        // take precedence.
        if (camel && kebab)
            return std::unexpected("duplicate field `" + std::string(flag.name) + "`");
        const nlohmann::json* given = camel ? camel : kebab;
        if (!given)
            continue;
        if (!given->is_boolean())
            return std::unexpected(json_type_error(*given, "a boolean"));
        settings.*flag.field = given->get<bool>();
    }

    // A feed reached over plain HTTP could be answered by anyone on the path.
    if (!settings.dangerous_insecure_transport_protocol) {
        // This has to wait until the flags are read, since one of them lifts the rule. Every
        // scheme other than `https` is refused, not just `http`; an empty list passes.
        for (const auto& endpoint : settings.endpoints)
            if (endpoint.scheme() != "https")
                return std::unexpected("The configured updater endpoint must use a secure protocol like `https`.");
    }
    return settings;
}

}  // namespace update
