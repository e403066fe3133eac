// Waiting for something another process does: asks `probe` until it answers
// (a non-empty optional, or true) or `timeout` has passed, sleeping `interval`
// between asks. The probe is always asked at least once, and once more after
// the last sleep, so an answer that comes just before the deadline counts.
// Gives the probe's empty answer ({} : nullopt or false) when time is up.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

template <typename Probe>
auto poll_until(std::chrono::milliseconds timeout, std::chrono::milliseconds interval, Probe&& probe)
    -> decltype(probe())
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto answer = probe())
            return answer;
        if (std::chrono::steady_clock::now() >= deadline)
            return {};
        std::this_thread::sleep_for(interval);
    }
}

}  // namespace test_support
