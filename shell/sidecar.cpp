/*
 * Keeps the started server's process and its input pipe, each behind its own mutex, finds a
 * loopback port for the server and polls until something accepts there. free_port closes its
 * socket on return, so its number is a candidate and not a reservation. wait_ready sees that a
 * connection was accepted but not by whom, which is why setup checks the port's owner after it.
 */
#include "shell/sidecar.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/errno_text.h"

namespace shell {

Sidecar::Sidecar(ServerProcess process, base::UniqueFd input) : process_(process), input_(std::move(input)) {}

Sidecar::Sidecar(Sidecar&& other) noexcept
{
    // Takes both locks together without risking a deadlock. The mutexes are not moved; the new
    // object has its own.
    std::scoped_lock lock(other.process_mutex_, other.input_mutex_);
    // Moving an optional leaves the source engaged, so exchange empties it: the pid then stays
    // with one object, and take_process on the source gives nothing.
    process_ = std::exchange(other.process_, std::nullopt);
    input_ = std::exchange(other.input_, std::nullopt);
}

std::optional<ServerProcess> Sidecar::take_process()
{
    // std::mutex cannot be left poisoned by a failed holder, so there is no
    // broken-lock case to report here.
    std::lock_guard lock(process_mutex_);
    return std::exchange(process_, std::nullopt);
}

namespace {

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string system_error(std::string_view what, int errno_value)
{
    return std::string(what) + ": " + base::os_error_text(errno_value);
}

}  // namespace

std::expected<std::uint16_t, std::string> free_port()
{
    base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return std::unexpected(system_error("bind ephemeral port", errno));
    // Port 0 leaves the choice to the kernel; getsockname below overwrites this address with the
    // port it chose.
    sockaddr_in address = loopback(0);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected(system_error("bind ephemeral port", errno));
    // A listening socket, as the port is meant for a listener.
    if (::listen(socket.get(), 1) != 0)
        return std::unexpected(system_error("bind ephemeral port", errno));
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected(system_error("local address of the ephemeral port", errno));
    return ntohs(address.sin_port);
}

bool wait_ready(std::uint16_t port, std::chrono::nanoseconds timeout)
{
    const auto start = std::chrono::steady_clock::now();
    const sockaddr_in address = loopback(port);
    for (;;) {
        if (std::chrono::steady_clock::now() - start >= timeout)
            return false;
        // Each attempt gets a fresh socket, closed at the end of its round. With setup's 30 s
        // timeout and the 200 ms pause that makes at most 150 attempts; a timeout of zero makes
        // none.
        base::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (socket && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return true;
        std::this_thread::sleep_for(poll_interval);
    }
}

}  // namespace shell
