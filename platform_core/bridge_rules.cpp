// The command bridge's decisions: key, envelope, admission and reply, as pure
// functions. The WebKit side is bridge_webkit.cpp.
#include "platform_core/bridge_rules.h"

#include <sys/random.h>

#include <cerrno>

#include "base/errno_text.h"

namespace platform::bridge {
namespace {

using Json = nlohmann::json;

constexpr std::string_view plugin_prefix = "plugin:";

Decision refuse(std::string text)
{
    return {.kind = Decision::Kind::Refuse, .error = std::move(text), .service = {}, .command = {}};
}

// A JSON string literal for embedding text in the injected script.
std::string js_string(std::string_view text)
{
    // The `true` escapes everything outside ASCII, so the literal holds no raw line separators or
    // other non-ASCII characters; `replace` turns invalid UTF-8 into U+FFFD where the default
    // handler would throw.
    return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

// Returns key_bytes random bytes as lowercase hex, so the text is twice key_bytes long, or the
// errno text when getrandom fails.
std::expected<std::string, std::string> make_key()
{
    unsigned char bytes[key_bytes];
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so each pass
    // asks only for the rest, from `filled` on.
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(base::errno_text("getrandom", errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    key.reserve(2 * key_bytes);
    for (unsigned char byte : bytes) {
        // High nibble first: the byte 0x3f becomes "3f".
        key.push_back(digits[byte >> 4]);
        key.push_back(digits[byte & 0xf]);
    }
    return key;
}

// An empty expected key matches nothing, not even an empty given one. For equal lengths the
// differences of all bytes are gathered without an early exit, so the number of steps does not
// show where the first mismatch lies.
bool key_matches(std::string_view expected, std::string_view given)
{
    if (expected.empty() || expected.size() != given.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected[i] ^ given[i]);
    return difference == 0;
}

std::expected<Request, DecodeError> decode_request(std::string_view json)
{
    // With exceptions switched off, bad text comes back as a discarded value, which must be tested
    // before anything else is asked of it.
    Json value = Json::parse(json, nullptr, false);
    if (value.is_discarded())
        return std::unexpected(DecodeError{"invalid request: not JSON text (an unpaired surrogate in a string?)"});
    if (!value.is_object())
        return std::unexpected(DecodeError{"invalid request: expected an object"});
    // Both members start as JSON null and stay so when absent: decide() then refuses a missing
    // command but accepts missing args.
    Request request{.command = Json(), .args = Json()};
    if (auto command = value.find("cmd"); command != value.end())
        request.command = std::move(*command);
    if (auto args = value.find("args"); args != value.end())
        request.args = std::move(*args);
    return request;
}

std::string command_not_found_text(std::string_view command)
{
    return "Command " + std::string(command) + " not found";
}

// Checks run in a fixed order: command type, local application command, admission, then args and
// key shape. A caller that is not admitted therefore learns nothing about its args. The strings in
// the result are copies, independent of the request.
Decision decide(const config::Acl& acl, const Request& request, std::string_view window_label,
                std::string_view webview_label, std::string_view page_url, std::mutex* tables_lock)
{
    if (!request.command.is_string())
        return refuse("invalid command: expected a command key such as \"plugin:app|version\"");
    const auto& key = request.command.get_ref<const std::string&>();
    const bool plugin = key.starts_with(plugin_prefix);
    const config::Origin origin = config::classify_origin(page_url);

    // Application commands from local content are not looked up: the shell
    // has none, so there is nothing the tables could admit.
    if (!plugin && origin.is_local() && !acl.app_command_lookup)
        return refuse(command_not_found_text(key));

    bool admitted = false;
    {
        // A null tables_lock means no locking here. The lock spans only the lookup, whose result
        // is reduced to a bool before the lock is released.
        std::unique_lock<std::mutex> lock;
        if (tables_lock)
            lock = std::unique_lock(*tables_lock);
        admitted = config::admit(acl, key, window_label, webview_label, origin).has_value();
    }
    if (!admitted)
        return refuse("Command " + key + " not allowed by ACL");
    // Admission alone does not make an application command runnable: only keys with the plugin
    // prefix are ever dispatched.
    if (!plugin)
        return refuse(command_not_found_text(key));

    if (!request.args.is_null() && !request.args.is_object())
        return refuse("invalid args for command `" + key + "`: expected an object");

    // "plugin:app|version" leaves "app|version"; the bar at index 3 gives service "app" and
    // command "version". The split is at the first bar, so a later one would stay in the command.
    const std::string_view rest = std::string_view(key).substr(plugin_prefix.size());
    const auto bar = rest.find('|');
    // The tables hold only well-formed keys; a malformed one cannot get here.
    if (bar == std::string_view::npos)
        return refuse(command_not_found_text(key));
    return {.kind = Decision::Kind::Dispatch,
            .error = {},
            .service = std::string(rest.substr(0, bar)),
            .command = std::string(rest.substr(bar + 1))};
}

// The reply carries either `ok` or `error`, never both, and a null result still yields
// {"ok":null}. The injected script's settle() tests for `error` first and throws its text, which
// rejects the page's promise.
std::string encode_reply(const std::expected<nlohmann::json, std::string>& outcome)
{
    Json reply = Json::object();
    if (outcome)
        reply["ok"] = *outcome;
    else
        reply["error"] = outcome.error();
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string injected_script(std::string_view key)
{
    // Runs before any script of the page, so the intrinsics it keeps are the
    // real ones: a page that later replaces postMessage, Promise.prototype.then
    // or Function.prototype.bind cannot get between invoke and the handler,
    // and the key is reachable from nothing the page can name.
    std::string script = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[)JS";
    script += js_string(message_handler_name);
    // Returns early when the handler is absent or `__shell` is already defined, so a second run in
    // the same window changes nothing.
    script += R"JS(];
  if (!handler || Object.prototype.hasOwnProperty.call(window, '__shell')) return;
  const key = )JS";
    script += js_string(key);
    // invoke() sends the key beside a body that is already JSON text, the form decode_request()
    // parses. Undefined args become null, and args that cannot be serialised, such as a cyclic
    // object, give a rejected promise instead of an exception.
    script += R"JS(;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const apply = Reflect.apply;
  const then = Promise.prototype.then;
  const reject = Promise.reject.bind(Promise);
  const hasOwn = Object.prototype.hasOwnProperty;
  const text = String;
  const reason = (error) => text(error !== null && typeof error === 'object' && 'message' in error ? error.message : error);
  const settle = (reply) => {
    if (reply === null || typeof reply !== 'object') throw 'invalid reply from the shell';
    if (apply(hasOwn, reply, ['error'])) throw text(reply.error);
    return reply.ok;
  };
  const failed = (error) => { throw reason(error); };
  const invoke = function invoke(command, args) {
    let body;
    try {
      body = stringify({ cmd: command, args: args === undefined ? null : args });
    } catch (error) {
      return reject('invalid args: ' + reason(error));
    }
    if (typeof body !== 'string') return reject('invalid args: not representable as JSON');
    const sent = post({ key, body });
    return apply(then, sent, [settle, failed]);
  };
  Object.defineProperty(window, '__shell', {
    value: Object.freeze({ invoke }), enumerable: false, configurable: false, writable: false,
  });
})();
)JS";
    return script;
}

}  // namespace platform::bridge
