#include "config/acl.h"

#include <stdexcept>

namespace config {

namespace {

constexpr std::string_view main_window_label = "main";

Glob compile_or_throw(std::string_view pattern)
{
    auto glob = Glob::compile(pattern);
    if (!glob)
        throw std::runtime_error("built-in label pattern: " + glob.error());
    return std::move(*glob);
}

bool any_matches(const std::vector<Glob>& patterns, std::string_view label)
{
    for (const auto& p : patterns) {
        if (p.matches(label))
            return true;
    }
    return false;
}

bool context_matches(const ExecutionContext& context, const Origin& origin)
{
    if (context.kind == ExecutionContext::Kind::Local)
        return origin.is_local();
    return !origin.is_local() && context.url_pattern && context.url_pattern->matches(origin.url);
}

}  // namespace

const std::vector<ServiceGrant>& main_window_grant()
{
    // The "default" permission sets of the core services, the dialog, process and
    // updater services; the log service's set is not granted. "tray" is granted though
    // the shell has no tray service: such requests are admitted and then not found.
    static const std::vector<ServiceGrant> grant{
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
          "supports_multiple_windows", "version"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"process", {"exit", "restart"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"updater", {"check", "download", "download_and_install", "install"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                    "scale_factor",       "scene_identifier",   "theme",           "title"}},
    };
    return grant;
}

Acl make_acl()
{
    Acl acl;
    const Glob main = compile_or_throw(main_window_label);
    for (const auto& [service, commands] : main_window_grant()) {
        for (auto command : commands) {
            std::string key;
            key.reserve(8 + service.size() + command.size());
            key.append("plugin:").append(service).append("|").append(command);
            auto& entries = acl.allowed_commands[std::move(key)];
            entries.push_back(ResolvedCommand{
                .context = ExecutionContext::local(),
                .windows = {main},
                .webviews = {},
                .scope_id = std::nullopt,
            });
        }
    }
    return acl;
}

std::optional<std::vector<const ResolvedCommand*>> admit(const Acl& acl, std::string_view key,
                                                         std::string_view window_label, std::string_view webview_label,
                                                         const Origin& origin)
{
    if (acl.denied_commands.contains(key))
        return std::nullopt;
    auto it = acl.allowed_commands.find(key);
    if (it == acl.allowed_commands.end())
        return std::nullopt;
    std::vector<const ResolvedCommand*> admitted;
    for (const auto& entry : it->second) {
        if (!context_matches(entry.context, origin))
            continue;
        if (any_matches(entry.webviews, webview_label) || any_matches(entry.windows, window_label)) {
            admitted.push_back(&entry);
        }
    }
    if (admitted.empty())
        return std::nullopt;
    return admitted;
}

Origin classify_origin(std::string_view page_url, const base::Url& frontend_address)
{
    auto url = base::Url::parse(page_url);
    if (!url)
        return Origin::remote(std::string(page_url));
    if (url->scheme() == local_content_scheme && url->hostname() == local_content_host) {
        return Origin::local();
    }
    if (url->scheme() == frontend_address.scheme() && url->hostname() == frontend_address.hostname() &&
        url->port_number() == frontend_address.port_number()) {
        return Origin::local();
    }
    return Origin::remote(url->href());
}

Origin classify_origin(std::string_view page_url)
{
    // A directory distribution: the front-end address is the local-content address.
    static const base::Url frontend = [] {
        auto url = base::Url::parse(local_content_address);
        if (!url)
            throw std::runtime_error("built-in local-content address does not parse");
        return std::move(*url);
    }();
    return classify_origin(page_url, frontend);
}

}  // namespace config
