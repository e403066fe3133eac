// The pure half of the command bridge: the key, the request envelope, the
// admission decision, the reply and the injected script. Nothing here touches
// WebKit or GTK, so that it builds into a small library of its own that the
// fuzzer, the unit tests and the benchmark link without the window shell;
// platform/bridge.h wires it to a web view.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "config/acl.h"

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

// "Command <name> not found": the answer to a command no service has, whether
// the bridge or a service finds out.
std::string command_not_found_text(std::string_view command);

// Classifies the page by `page_url`, runs the admission query (taking
// `tables_lock`, when given, for the query only) and says what the answer is:
//   - bad command or args types: refused with a clear error;
//   - "plugin:" keys must be admitted, else "Command <key> not allowed by ACL";
//   - an application command (no prefix) from local content is looked up
//     nowhere and answered "Command <name> not found" (the shell has none);
//     from a remote page it must be admitted first.
// Whether the service exists is the dispatcher's question, not this one.
Decision decide(const config::Acl& acl, const Request& request, std::string_view window_label,
                std::string_view webview_label, std::string_view page_url, std::mutex* tables_lock = nullptr);

// The reply the injected script reads: {"ok": value} or {"error": text}.
// Text that is not valid UTF-8 is replaced, never thrown over.
std::string encode_reply(const std::expected<nlohmann::json, std::string>& outcome);

// The script injected into every page, with `key` in its closure.
std::string injected_script(std::string_view key);

}  // namespace platform::bridge
