// The command bridge's request decoding and admission: a message payload, then
// (NUL-separated) the window label, the web-view label and the page URL.
#include "config/acl.h"
#include "fuzz_input.h"
#include "platform_core/bridge_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const config::Acl acl = config::make_acl();
    fuzz::Fields fields(data, size);
    std::string_view payload = fields.next();
    std::string_view window = fields.next();
    std::string_view webview = fields.next();
    std::string_view page_url = fields.next();

    FUZZ_CHECK(platform::bridge::key_matches(payload, window) == (!payload.empty() && payload == window));

    auto request = platform::bridge::decode_request(payload);
    if (!request) {
        FUZZ_CHECK(!request.error().message.empty());
        return 0;
    }
    auto decision = platform::bridge::decide(acl, *request, window, webview, page_url);
    using Kind = platform::bridge::Decision::Kind;
    if (decision.kind == Kind::Refuse) {
        FUZZ_CHECK(!decision.error.empty());
    } else {
        // Only what the tables admit is ever dispatched.
        FUZZ_CHECK(request->command.is_string());
        const std::string& key = request->command.get_ref<const std::string&>();
        FUZZ_CHECK(config::admit(acl, key, window, webview, config::classify_origin(page_url)).has_value());
        FUZZ_CHECK(key == "plugin:" + decision.service + "|" + decision.command);
    }
    // Replies must stay JSON whatever the texts hold.
    std::string reply = platform::bridge::encode_reply(std::unexpected(decision.error));
    FUZZ_CHECK(!nlohmann::json::parse(reply, nullptr, false).is_discarded());
    std::string echoed = platform::bridge::encode_reply(request->args);
    FUZZ_CHECK(!nlohmann::json::parse(echoed, nullptr, false).is_discarded());
    return 0;
}
