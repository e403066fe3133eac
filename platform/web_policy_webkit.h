// The window policy on WebKit. Private to platform/.
#pragma once

#include <string>

#include "platform/app_state.h"

namespace platform {

// Applies the navigation and new-window policy to a window's web view; the
// window's own origin is that of `window_url`, the page it opens on.
void attach_window_policy(App::State& state, WebKitWebView* view, const std::string& window_url);

// Puts every download of the context through the download policy.
void watch_downloads(WebKitWebContext* context);

}  // namespace platform
