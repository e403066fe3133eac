// Following the desktop's light/dark preference. Private to platform/.
#pragma once

#include <glib.h>

#include <optional>

namespace platform {

// Asks the desktop portal for the colour scheme and follows its changes, all
// asynchronously: start-up never waits for the portal, and without one the
// theme's default stays. Main thread, after gtk_init.
void follow_color_scheme();

// The portal's value (possibly wrapped in variants) as a colour-scheme number:
// 0 no preference, 1 prefer dark, 2 prefer light; nothing for another shape.
std::optional<guint32> color_scheme_value(GVariant* value);

}  // namespace platform
