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
// tested and fuzzed without WebKit (platform/bridge_rules.h); attach() wires
// them to a web view. The shell's own services answer on the main thread at
// once and are told which page asked (core_services.h); every other service
// answers on a worker. Private to platform/, except for the pure part.
#pragma once

#include <string>

#include "platform/app.h"
#include "platform_core/bridge_rules.h"

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace platform::bridge {

struct ViewLabels {
    std::string window;
    std::string webview;
};

// Prepares `manager` for the web view with these labels: the injected script
// and the script-message handler with replies. Main thread.
void attach(App::State& state, WebKitUserContentManager* manager, const ViewLabels& labels);

}  // namespace platform::bridge
