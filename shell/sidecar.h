// The runtime server as the shell holds it: the child process, the pipe that
// keeps its standard input open, and the two helpers that give it a port and
// tell when it listens.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/unique_fd.h"

namespace shell {

// A started server process. Its standard-input pipe has been moved out and its
// output streams are the shell's own, so the pid is all that is left.
struct ServerProcess {
    pid_t pid = -1;
};

// The runtime server handle in the application's managed state, from the
// launch until the process ends. Only the exit callback takes a lock (the
// process slot's); the input holder is never locked, written or emptied.
class Sidecar {
public:
    Sidecar(ServerProcess process, base::UniqueFd input);
    // Managed state is moved into place once, before anyone can share it.
    Sidecar(Sidecar&& other) noexcept;
    Sidecar& operator=(Sidecar&&) = delete;

    // Empties the process slot; the first caller gets the process, later ones nothing.
    std::optional<ServerProcess> take_process();

private:
    std::mutex process_mutex_;
    std::optional<ServerProcess> process_;
    std::mutex input_mutex_;
    std::optional<base::UniqueFd> input_;
};

// A loopback port that was free a moment ago: bound on 127.0.0.1:0, read
// back, and released again for the server to bind.
std::expected<std::uint16_t, std::string> free_port();

inline constexpr std::chrono::seconds readiness_timeout{30};
inline constexpr std::chrono::milliseconds poll_interval{200};

// True once a TCP connection to 127.0.0.1:port is accepted within `timeout`.
// The elapsed time is checked before every attempt, so none starts late.
bool wait_ready(std::uint16_t port, std::chrono::nanoseconds timeout);

}  // namespace shell
