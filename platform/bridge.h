// The command bridge between page scripts and the plug-in services. Every web
// view gets its own WebKitUserContentManager, handed here before the view is
// created, so that the bridge can inject its script and register its
// script-message handler (with replies) on it. Private to platform/.
#pragma once

#include <string>

#include "platform/app_state.h"

namespace platform::bridge {

struct ViewLabels {
    std::string window;
    std::string webview;
};

// Prepares `manager` for the web view with these labels. The shell currently
// exposes no commands to pages, so nothing is injected or registered.
void attach(App::State& state, WebKitUserContentManager* manager, const ViewLabels& labels);

}  // namespace platform::bridge
