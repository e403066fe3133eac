// The WebKit context of the whole application and the local-content scheme on
// it. Private to platform/.
#pragma once

#include "platform/app_state.h"

namespace platform {

// The scheme and host under which the embedded asset store is served.
inline constexpr const char* local_scheme = "tallyvox";
inline constexpr const char* local_host = "localhost";

// Creates the application's one web context: TLS errors fail the load, and the
// local-content scheme serves state.context.assets. `state` must outlive it.
GRef<WebKitWebContext> make_web_context(App::State& state);

// "tallyvox://localhost/<path>" for a relative path; the URL itself when it
// already names a scheme we load (http, https, tallyvox, about:blank); else an error.
std::expected<std::string, std::string> window_url(std::string_view url);

}  // namespace platform
