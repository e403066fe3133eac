// The asynchronous task runtime: worker threads created on first use
// (tasks.cpp says how many and why nothing joins them).
#pragma once

#include <functional>

namespace platform::tasks {

void spawn(std::function<void()> task);

}  // namespace platform::tasks
