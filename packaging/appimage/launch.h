// Runs the AppDir's AppRun as a child with the AppImage variables set, forwards
// every catchable terminating signal to it and waits for it: the runtime ends
// only after AppRun, so the mount stays while AppRun needs it.
#pragma once

#include <string>

#include "packaging/appimage/error.h"

namespace appimage {

struct Launch {
    std::string appdir;     // "APPDIR"
    std::string appimage;   // "APPIMAGE"
    const char* argv0;      // "ARGV0"
    char** arguments;       // passed on after AppRun's own name, null-terminated
    int inherited_fd = -1;  // left open across exec (the cache entry's lock)
};

// The wait status of AppRun, or an error when it could not be started.
Result<int> run_apprun(const Launch& launch);

// Ends this process the way AppRun ended: its exit code, or the same signal.
[[noreturn]] void exit_like(int wait_status);

}  // namespace appimage
