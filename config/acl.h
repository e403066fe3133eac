// The permission tables: which command keys ("plugin:<service>|<command>") web content
// may invoke, from which windows and origins. Pure data and pure queries; the command
// bridge of the window shell holds its lock only around admit().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "config/glob.h"

namespace config {

// The shell's local-content address, "tallyvox://localhost": the scheme the window
// shell registers for the embedded asset store, and its one host.
inline constexpr std::string_view local_content_scheme = "tallyvox";
inline constexpr std::string_view local_content_host = "localhost";
inline constexpr std::string_view local_content_address = "tallyvox://localhost";

struct ExecutionContext {
    enum class Kind { Local, Remote } kind = Kind::Local;
    std::optional<Glob> url_pattern;  // Remote only: the page URLs it admits

    static ExecutionContext local() { return {}; }
};

struct ResolvedCommand {
    ExecutionContext context;
    std::vector<Glob> windows;   // window-label patterns
    std::vector<Glob> webviews;  // webview-label patterns
    std::optional<std::uint64_t> scope_id;
};

// A command scope's allow and deny values (JSON texts). The shell defines none.
struct Scope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct Origin {
    enum class Kind { Local, Remote } kind = Kind::Local;
    std::string url;  // Remote only: the page's URL

    static Origin local() { return {}; }
    static Origin remote(std::string url) { return {Kind::Remote, std::move(url)}; }
    bool is_local() const { return kind == Kind::Local; }
};

struct Acl {
    // Both ordered bytewise by key.
    std::map<std::string, std::vector<ResolvedCommand>, std::less<>> allowed_commands;
    std::map<std::string, std::vector<ResolvedCommand>, std::less<>> denied_commands;
    std::map<std::uint64_t, Scope> command_scopes;
    std::map<std::string, Scope, std::less<>> global_scopes;
    // Whether application commands (keys without "plugin:") coming from local content
    // are looked up in the tables. The shell has no application commands.
    bool app_command_lookup = false;
};

// The built-in tables: the main-window grant. Throws std::runtime_error when a
// built-in label pattern does not compile (a broken build).
Acl make_acl();

// The command names granted per service, in the order the tables list them.
struct ServiceGrant {
    std::string_view service;
    std::vector<std::string_view> commands;
};
const std::vector<ServiceGrant>& main_window_grant();

// The entries admitting the request, or nothing when it is not admitted.
std::optional<std::vector<const ResolvedCommand*>> admit(const Acl& acl, std::string_view key,
                                                         std::string_view window_label, std::string_view webview_label,
                                                         const Origin& origin);

// Classifies the page that sends a request by the URL its web view shows: local when
// its scheme and host are the local-content address's, or when it has the scheme,
// host and port of the front-end address (for a directory distribution, the
// local-content address itself). The development front-end address never counts.
// Anything else, including a URL that does not parse, is remote with that URL.
Origin classify_origin(std::string_view page_url);
Origin classify_origin(std::string_view page_url, const base::Url& frontend_address);

}  // namespace config
