// The compiled-in application context: configuration record, package
// information, default window icon, embedded assets and permission tables.
// Built once on the context-creation thread and never changed afterwards.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.h"
#include "base/url.h"
#include "config/acl.h"
#include "config/assets.h"

namespace config {

// The application identifier, also for code that has no application context
// at hand (the update checker's default, the release tool).
inline constexpr std::string_view application_identifier = "quillmoor.tallyvox";

struct Identity {
    std::string identifier;    // "quillmoor.tallyvox"
    std::string product_name;  // "Tallyvox"
    std::string version;       // "0.2.5"
};

struct PackageInfo {
    std::string name;
    base::Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Icon {
    std::uint32_t width = 0, height = 0;
    std::span<const std::uint8_t> rgba;  // static storage, width * height * 4 bytes
};

// The security settings of the application section. None of them adds anything to
// local content: no policy, no asset access scheme, no capabilities of its own.
struct Security {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool dangerous_disable_asset_csp_modification = false;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    std::vector<std::string> capabilities;
    std::map<std::string, std::string> headers;
};

struct Config {
    Identity identity;
    std::optional<std::string> main_binary_name;  // not set
    // Application section. The window list is empty: the main window is made in code.
    std::vector<std::string> windows;
    bool tray_icon = false;
    bool macos_private_api = false;
    Security security;
    base::Url dev_url;                      // development front-end address (unused when shipped)
    std::string frontend_dist = "../dist";  // directory distribution
    bool with_global_scripts = false;
    bool enable_gtk_app_id = false;
    std::string pattern = "brownfield";
    // Packaging section; the running shell reads none of it.
    bool bundle_active = true;
    std::string bundle_targets = "all";
    std::vector<std::string> bundle_icons;
    // Ordered: plug-in name -> its JSON settings.
    std::map<std::string, nlohmann::ordered_json> plugins;
};

struct AppContext {
    Config config;
    PackageInfo package_info;
    Icon default_window_icon;
    AssetStore assets;
    Acl acl;

    const std::string& identifier() const { return config.identity.identifier; }
    const nlohmann::ordered_json* plugin_config(std::string_view name) const;
};

// Builds the context from the constant data. Throws only on a broken build
// (a built-in constant that does not parse); callers run it on its own thread.
AppContext make_context();

}  // namespace config
