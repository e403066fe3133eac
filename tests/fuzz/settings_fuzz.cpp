// The "updater" settings reader on any JSON text.
#include "fuzz_input.h"
#include "update/manifest.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto json = update::parse_json_body(text);
    if (!json)
        return 0;
    auto settings = update::read_update_settings(*json);
    if (!settings) {
        FUZZ_CHECK(!settings.error().empty());
        return 0;
    }
    // Plain HTTP endpoints only get through with the explicit opt-in.
    if (!settings->dangerous_insecure_transport_protocol)
        for (const auto& endpoint : settings->endpoints)
            FUZZ_CHECK(endpoint.scheme() == "https");
    return 0;
}
