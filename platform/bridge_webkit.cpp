// The command bridge on WebKit: the injected script, the script-message
// handler with replies, and the dispatch of admitted commands to services.
#include <deque>
#include <exception>
#include <optional>

#include "platform/app_state.h"
#include "platform/bridge.h"
#include "platform/core_services.h"

namespace platform {

// A reply to a script message and a user script are counted values of
// WebKit's own, no GObjects.
template <>
struct RefCounting<WebKitScriptMessageReply> {
    static void ref(WebKitScriptMessageReply* reply) { webkit_script_message_reply_ref(reply); }
    static void unref(WebKitScriptMessageReply* reply) { webkit_script_message_reply_unref(reply); }
    static void sink(WebKitScriptMessageReply*) {}
};

template <>
struct RefCounting<WebKitUserScript> {
    static void ref(WebKitUserScript* script) { webkit_user_script_ref(script); }
    static void unref(WebKitUserScript* script) { webkit_user_script_unref(script); }
    static void sink(WebKitUserScript*) {}
};

}  // namespace platform

namespace platform::bridge {
namespace {

using Json = nlohmann::json;

// Releasing a reply unanswered settles the sender's promise with undefined.
// Dropped requests are held instead, so that the sender hears nothing at all;
// past this many per web view the oldest is let go, so that a page posting
// in a loop cannot grow the process without bound.
constexpr std::size_t held_drops_limit = 64;

// What the handler of one web view knows: the application, the view's labels
// (told to the shell's own services as the caller) and the dropped requests.
struct Binding {
    App::State* state;
    ViewLabels labels;
    std::deque<GRef<WebKitScriptMessageReply>> dropped;

    void drop(WebKitScriptMessageReply* reply)
    {
        dropped.push_back(GRef<WebKitScriptMessageReply>::retain(reply));
        if (dropped.size() > held_drops_limit)
            dropped.pop_front();
    }
};

WebKitWebView* view_labelled(App::State& state, const std::string& label)
{
    if (GtkWidget* window = window_by_label(state, label))
        return web_view_of(window);
    if (auto it = state.prewarmed.find(label); it != state.prewarmed.end())
        return it->second.get();
    return nullptr;
}

// The shell's own service of that name, unless the application brought its
// own service by that name instead.
CoreService* core_service_named(App::State& state, std::string_view name)
{
    for (auto* service : state.core_services)
        if (service->name() == name)
            return service;
    return nullptr;
}

void send(WebKitScriptMessageReply* reply, JSCContext* context, const std::expected<Json, std::string>& outcome)
{
    const std::string text = encode_reply(outcome);
    auto value = GRef<JSCValue>::adopt(jsc_value_new_from_json(context, text.c_str()));
    if (!value) {
        // Only a reply JavaScript cannot hold (nested too deeply) gets here.
        jsc_context_clear_exception(context);
        webkit_script_message_reply_return_error_message(reply, "the reply cannot be passed to the page");
        return;
    }
    webkit_script_message_reply_return_value(reply, value.get());
}

// Runs `invoke`, the command's answer; a service that throws fails its own
// request, not the process.
template <typename Invoke>
std::expected<Json, std::string> run_command(const std::string& command, Invoke invoke)
{
    try {
        return invoke();
    } catch (const std::exception& error) {
        return std::unexpected("Command " + command + " failed: " + error.what());
    } catch (...) {
        return std::unexpected("Command " + command + " failed");
    }
}

// A string member of the message, if it is one.
std::optional<std::string> string_member(JSCValue* value, const char* name)
{
    auto member = GRef<JSCValue>::adopt(jsc_value_object_get_property(value, name));
    if (!member || !jsc_value_is_string(member.get()))
        return std::nullopt;
    GChars chars(jsc_value_to_string(member.get()));
    if (!chars)
        return std::nullopt;
    return std::string(chars.get());
}

// The key, read straight from the message: a request must prove itself before
// anything else about it is looked at or answered.
bool carries_key(App::State& state, JSCValue* value)
{
    if (!jsc_value_is_object(value) || jsc_value_is_array(value))
        return false;
    auto key = string_member(value, "key");
    return key && key_matches(state.bridge_key, *key);
}

gboolean on_message(Binding& binding, JSCValue* value, WebKitScriptMessageReply* reply)
{
    auto& state = *binding.state;
    JSCContext* context = jsc_value_get_context(value);

    // Dropped: never answered, so probing the handler teaches a page nothing.
    if (!carries_key(state, value)) {
        binding.drop(reply);
        return TRUE;
    }

    auto body = string_member(value, "body");
    if (!body) {
        send(reply, context, std::unexpected(std::string("invalid request: no body")));
        return TRUE;
    }
    auto request = decode_request(*body);
    if (!request) {
        send(reply, context, std::unexpected(request.error().message));
        return TRUE;
    }

    WebKitWebView* view = view_labelled(state, binding.labels.webview);
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    const Decision decision = decide(state.context.acl, *request, binding.labels.window, binding.labels.webview,
                                     uri ? uri : "", &state.acl_mutex);
    if (decision.kind == Decision::Kind::Refuse) {
        send(reply, context, std::unexpected(decision.error));
        return TRUE;
    }

    Json args = request->args.is_null() ? Json::object() : std::move(request->args);
    App app(state.self.lock());

    if (CoreService* core = core_service_named(state, decision.service)) {
        // The shell's own services answer from GTK at once, on this thread,
        // told which page asks.
        auto outcome = run_command(decision.command,
                                   [&] { return core->answer_page(app, binding.labels, decision.command, args); });
        send(reply, context, outcome);
        return TRUE;
    }
    Service* service = app.service_by_name(decision.service);
    if (!service) {
        send(reply, context, std::unexpected("plugin " + decision.service + " not found"));
        return TRUE;
    }

    // Other services may block (a dialog waits for the user, a check for the
    // network): they run on a worker, and the answer comes back here.
    // The reply and its context are held until the answer and let go after it
    // on the main thread: the worker only passes them on.
    tasks::spawn([service, app, command = decision.command, args = std::move(args),
                  reply = GRef<WebKitScriptMessageReply>::retain(reply),
                  context = GRef<JSCContext>::retain(context)]() mutable {
        auto outcome = run_command(command, [&] { return service->invoke(app, command, args); });
        post_to_main([reply = std::move(reply), context = std::move(context), outcome = std::move(outcome)] {
            send(reply.get(), context.get(), outcome);
        });
    });
    return TRUE;
}

}  // namespace

void attach(App::State& state, WebKitUserContentManager* manager, const ViewLabels& labels)
{
    // Without a key there is no way to tell our script from the page: no bridge.
    if (state.bridge_key.empty())
        return;

    const std::string source = injected_script(state.bridge_key);
    auto script = GRef<WebKitUserScript>::adopt(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(manager, script.get());

    const std::string name(message_handler_name);
    const std::string signal = "script-message-with-reply-received::" + name;
    connect_signal<gboolean(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*)>(
        manager, signal.c_str(),
        [binding = Binding{.state = &state, .labels = labels, .dropped = {}}](
            WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply) mutable {
            return on_message(binding, value, reply);
        });
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
}

}  // namespace platform::bridge
