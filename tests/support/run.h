// Running a program to its end. run() captures standard output and error
// through pipes, read until every writer is gone (a program that the child
// starts and that keeps the streams adds its lines too), and ends the child's
// whole process group when the time limit passes. run_quietly() leaves
// standard error to ours and only wants the exit status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace test_support {

struct Outcome {
    int status = -1;  // exit status, or -1 when a signal or the time limit ended it
    bool timed_out = false;
    std::string out, err;
};

// `options.out` and `options.err` are replaced by pipes (standard error stays
// with the output, in `out`, when it is Stream::with_output()), and the child
// leads a group of its own. No time limit when `time_limit` is unset. Throws
// std::runtime_error when the program cannot start.
Outcome run(ChildOptions options, std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// Runs a command to its end with standard input and output on /dev/null and
// standard error inherited; its exit status, or -1 when a signal ended it.
// Throws when it cannot be started.
int run_quietly(const std::vector<std::string>& argv);

}  // namespace test_support
