// Starting the installation anew after an update. Private to platform/.
#pragma once

#include "platform/app.h"

namespace platform {

// Starts `start.installation_path()` with start.args[1..], inheriting the
// environment, the working directory and the standard streams. False when
// there is nothing to start or it could not be started.
bool spawn_installation(const ProcessStart& start);

}  // namespace platform
