// Named moments of the start-up (main entered, server spawned, GTK set up,
// server ready, main window built), reported to an observer that only a test
// build of the executable installs: the start-up tests check their order and
// the start-up bench times them. Without an observer a mark costs one load.
#pragma once

#include <string_view>

namespace platform {

// `detail` is empty or one word about the moment (the server's pid).
using StartupObserver = void (*)(std::string_view moment, std::string_view detail);

// Set once, before anything else runs; never changed afterwards.
void observe_startup(StartupObserver observer);
void mark_startup(std::string_view moment, std::string_view detail = {});

}  // namespace platform
