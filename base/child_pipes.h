// Running a program over pipes: what it is given on its standard input is
// written while its output and error are read, so that it can never block on
// a full pipe, and the run ends when the program exits even if a process it
// started (a daemon from a maintainer script) still holds the pipes open.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "base/child_process.h"

namespace base {

// Runs `options` with new pipes as its three standard streams (the streams
// given in `options` are replaced). `input` is written to it (nothing: its
// input is closed at once); its output goes to `output`, up to that string's
// capacity, or nowhere; its error always goes nowhere. A SIGPIPE from writing
// to a child that has gone neither ends this process nor stays pending. The
// buffer the output passed through is wiped, as it may hold a password.
// Returns the wait status.
std::expected<int, ChildError> run_piped(SpawnOptions options, std::span<const char> input, std::string* output);

}  // namespace base
