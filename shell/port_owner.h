// Who listens on the server's port. The port is handed to the server as a
// number and was free a moment before the server bound it, so another process
// may have bound it first; the page, with the access token in its URL, must
// only ever be sent to the server the shell started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

enum class AddressFamily { Ipv4, Ipv6 };

// The socket inodes of the listening TCP sockets in one /proc/net/tcp or
// /proc/net/tcp6 table that accept a connection to 127.0.0.1 at `port`: those
// bound to 127.0.0.1 or to the wildcard address, and in the IPv6 table the
// wildcard and the IPv4-mapped forms of these (a dual-stack socket on [::]
// takes IPv4 connections too). Lines that do not parse are skipped.
std::vector<unsigned long> loopback_listeners(std::string_view table, AddressFamily family, std::uint16_t port);

// The same set asked from the kernel's socket-diagnostics interface, which
// lists listening sockets alone: reading /proc/net/tcp walks every connection
// of the machine and costs milliseconds on a busy one. An error when the
// interface cannot be used (then the tables serve instead).
std::expected<std::vector<unsigned long>, std::string> loopback_listeners_by_diag(std::uint16_t port);

// The socket inodes among the open descriptors of process `pid`, from the
// "socket:[N]" links in /proc/PID/fd.
std::expected<std::set<unsigned long>, std::string> socket_inodes_of(pid_t pid);

enum class PortOwner {
    Server,  // every listener reachable on 127.0.0.1 at the port is the server's
    Other,   // at least one of them belongs to some other process
    Nobody,  // nothing listens there
};

// Decides from the listeners' inodes and the server's socket inodes.
PortOwner owner_of(const std::vector<unsigned long>& listeners, const std::set<unsigned long>& server_sockets);

// One process as /proc/PID/stat gives it.
struct ProcessEntry {
    pid_t pid = -1, parent = -1, group = -1;
};

// The processes whose sockets count as the server's: the server itself and
// those of its descendants that are still in its process group (which it
// leads, and which the shell ends as a whole at exit). A development NODE_BIN
// may be a wrapper that starts Node.js as its child; a process that left the
// group (one detached into a session of its own) would outlive the shell and
// is not the server.
std::set<pid_t> server_processes(pid_t server, const std::vector<ProcessEntry>& processes);

// Reads the listener tables, the process table and the descriptors of the
// server's processes. An error when the listeners or the server's own
// descriptors cannot be read: then nobody can tell, and the caller refuses.
std::expected<PortOwner, std::string> port_owner(std::uint16_t port, pid_t server);

// The line that ends a start whose port is not (or cannot be shown to be) the
// server's, without the line break.
std::string port_refusal_line(std::uint16_t port, const std::expected<PortOwner, std::string>& owner);

}  // namespace shell
