// The command bridge between page scripts and the plug-in services.
//
// A script injected at document start into the top frame of every page
// defines a frozen `window.__shell` whose `invoke(command, args)` posts
// {key, body: JSON text of {cmd, args}} to the script-message handler
// "tallyvox" and returns a
// Promise for the command's JSON result (rejected with the error text). The
// key is made from the OS random source when the shell starts and lives only
// in that script's closure: a message without it (a page posting to the
// handler directly) is dropped and never answered.
//
// The decisions are pure functions of their inputs, so that they can be
// tested and fuzzed without WebKit; attach() wires them to a web view.
// Private to platform/, except for the pure part.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/acl.h"
#include "platform/app.h"

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace platform::bridge {

// The script-message handler the injected script posts to.
inline constexpr std::string_view message_handler_name = "tallyvox";
inline constexpr std::size_t key_bytes = 32;

// 32 bytes from getrandom(), as 64 lower-case hex digits.
std::expected<std::string, std::string> make_key();

// Constant-time comparison, so that the time of a refusal says nothing about
// how much of a guessed key was right.
bool key_matches(std::string_view expected, std::string_view given);

// What a page asks for, decoded from the request text that the injected
// script makes with the page's original JSON.stringify:
// {"cmd": <command key>, "args": <object>}. `command` and `args` are kept as
// sent; their types are checked by decide(), which answers bad ones with an
// error.
struct Request {
    nlohmann::json command;
    nlohmann::json args;  // null when absent
};

struct DecodeError {
    std::string message;
};

// Expects a JSON object; "cmd" and "args" may be missing or of any type.
std::expected<Request, DecodeError> decode_request(std::string_view json);

struct Decision {
    enum class Kind { Refuse, Dispatch } kind = Kind::Refuse;
    std::string error;    // Refuse: the text the page's promise is rejected with
    std::string service;  // Dispatch: the service name of an admitted "plugin:" key
    std::string command;  // Dispatch: the command name within it
};

// Classifies the page by `page_url`, runs the admission query (taking
// `tables_lock`, when given, for the query only) and says what the answer is:
//   - bad command or args types: refused with a clear error;
//   - "plugin:" keys must be admitted, else "Command <key> not allowed by ACL";
//   - an application command (no prefix) from local content is looked up
//     nowhere and answered "Command <name> not found" (the shell has none);
//     from a remote page it must be admitted first.
// Whether the service exists is the dispatcher's question, not this one.
Decision decide(const config::Acl& acl, const Request& request, std::string_view window_label,
                std::string_view webview_label, std::string_view page_url,
                std::mutex* tables_lock = nullptr);

// The reply the injected script reads: {"ok": value} or {"error": text}.
// Text that is not valid UTF-8 is replaced, never thrown over.
std::string encode_reply(const std::expected<nlohmann::json, std::string>& outcome);

// The script injected into every page, with `key` in its closure.
std::string injected_script(std::string_view key);

struct ViewLabels {
    std::string window;
    std::string webview;
};

// Prepares `manager` for the web view with these labels: the injected script
// and the script-message handler with replies. Main thread.
void attach(App::State& state, WebKitUserContentManager* manager, const ViewLabels& labels);

// The page that sent the request now being answered on the main thread, for
// the window shell's own services ("which window am I in?"). Null outside such
// a request.
const ViewLabels* current_caller();

}  // namespace platform::bridge
