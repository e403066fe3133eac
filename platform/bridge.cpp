#include "platform/bridge.h"

namespace platform::bridge {

void attach(App::State&, WebKitUserContentManager*, const ViewLabels&) {
    // Pages get no command channel yet: with no script and no message handler,
    // a page has no way to reach a service.
}

}  // namespace platform::bridge
