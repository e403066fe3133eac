#include "config/context.h"

#include <stdexcept>

#include "config/deployment.h"
#include "config/embedded.h"
#include "config/version_stamp.h"
#include "tallyvox/version.h"

namespace config {

namespace {

constexpr std::string_view identifier = "quillmoor.tallyvox";
constexpr std::string_view product_name = "Tallyvox";
constexpr std::string_view version = TALLYVOX_VERSION;
constexpr std::string_view authors = "you";
constexpr std::string_view description = "A desktop application";
constexpr std::string_view package_name = "app";
constexpr std::string_view dev_url = "http://localhost:41777/";

// The version where the release tool can read it out of a package (see
// version_stamp.h). `used` and `retain` keep it in the executable although
// nothing here reads it; the declaration ahead of the definition keeps a
// second copy of its value out of the debug information.
constexpr std::size_t version_stamp_size = version_stamp_prefix.size() + version.size() + 1;
extern const std::array<char, version_stamp_size> version_stamp;
__attribute__((used, retain)) constinit const std::array<char, version_stamp_size> version_stamp =
    make_version_stamp<version_stamp_size>(version);

// The first PNG of this list is the default window icon, decoded at build time.
constexpr std::string_view bundle_icons[] = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
};

[[noreturn]] void broken_build(const std::string& what)
{
    throw std::runtime_error("built-in configuration: " + what);
}

}  // namespace

const nlohmann::ordered_json* AppContext::plugin_config(std::string_view name) const
{
    auto it = config.plugins.find(std::string(name));
    return it == config.plugins.end() ? nullptr : &it->second;
}

AppContext make_context()
{
    Config cfg;
    cfg.identity = Identity{
        .identifier = std::string(identifier),
        .product_name = std::string(product_name),
        .version = std::string(version),
    };

    auto dev = base::Url::parse(dev_url);
    if (!dev)
        broken_build("development front-end address: " + dev.error().message);
    cfg.dev_url = std::move(*dev);

    cfg.bundle_icons.assign(std::begin(bundle_icons), std::end(bundle_icons));

    nlohmann::ordered_json updater = nlohmann::ordered_json::object();
    updater["endpoints"] = nlohmann::ordered_json::array({std::string(deployment::update_endpoint)});
    updater["pubkey"] = std::string(deployment::update_pubkey);
    cfg.plugins.emplace("updater", std::move(updater));

    AppContext context{.config = std::move(cfg)};
    context.assets = AssetStore::embedded();

    auto parsed = base::Version::parse(version);
    if (!parsed)
        broken_build("version: " + parsed.error());
    context.package_info = PackageInfo{
        .name = context.config.identity.product_name,
        .version = std::move(*parsed),
        .authors = std::string(authors),
        .description = std::string(description),
        .package_name = std::string(package_name),
    };

    context.acl = make_acl();

    auto rgba = embedded::icon_rgba();
    if (rgba.size() != std::size_t(embedded::icon_width) * embedded::icon_height * 4) {
        broken_build("default window icon has the wrong size");
    }
    context.default_window_icon = Icon{embedded::icon_width, embedded::icon_height, rgba};
    return context;
}

}  // namespace config
