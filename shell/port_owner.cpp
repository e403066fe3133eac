#include "shell/port_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/ascii.h"
#include "base/errno_text.h"
#include "base/read_file.h"
#include "base/unique_fd.h"

namespace shell {
namespace {

constexpr std::string_view listen_state = "0A";

std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos)
            break;
        auto end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos)
            end = line.size();
        fields.push_back(line.substr(start, end - start));
        at = end;
    }
    return fields;
}

// The whole text must be a number: trailing characters, an empty field or a value too large for T
// all give false. With base 16 and a 16-bit T, "1F90" gives 8080 and "10000" is rejected.
template <typename T>
bool parse_number(std::string_view text, T& value, int base)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of an address in host byte order; on the
// little-endian machines we run on 127.0.0.1 reads "0100007F".
bool reaches_loopback(std::string_view address, AddressFamily family)
{
    if (family == AddressFamily::Ipv4)
        return base::equal_ignoring_case(address, "0100007F") || base::equal_ignoring_case(address, "00000000");
    return base::equal_ignoring_case(address, "00000000000000000000000000000000") ||  // [::]
           base::equal_ignoring_case(address, "0000000000000000FFFF00000100007F") ||  // [::ffff:127.0.0.1]
           base::equal_ignoring_case(address, "0000000000000000FFFF000000000000");    // [::ffff:0.0.0.0]
}

// The address as the tables print it, so that one rule decides for both sources.
std::string table_form(const std::uint32_t (&words)[4], AddressFamily family)
{
    // Room for four words of eight digits and one terminator. Each snprintf puts its terminator
    // where the next word begins, so the next round overwrites it. The stored bytes 7F 00 00 01,
    // read as a little-endian word, come out as "0100007F".
    char text[33];
    const int count = family == AddressFamily::Ipv4 ? 1 : 4;
    for (int i = 0; i < count; ++i)
        std::snprintf(text + 8 * i, 9, "%08X", words[i]);
    return std::string(text, static_cast<std::size_t>(8 * count));
}

std::expected<void, std::string> diag_listeners(int family, std::uint16_t port, std::vector<unsigned long>& found)
{
    base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd)
        return std::unexpected(base::errno_text("sock_diag socket", errno));
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<__u8>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::unexpected(base::errno_text("sock_diag request", errno));

    const auto reaches = family == AF_INET ? AddressFamily::Ipv4 : AddressFamily::Ipv6;
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t length = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(base::errno_text("sock_diag answer", errno));
        }
        if (length == 0)
            return std::unexpected(std::string("sock_diag answer ended early"));
        int left = static_cast<int>(length);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE)
                return {};
            if (header->nlmsg_type == NLMSG_ERROR)
                return std::unexpected(std::string("sock_diag refused the request"));
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            if (socket->idiag_state != TCP_LISTEN || ntohs(socket->id.idiag_sport) != port || socket->idiag_inode == 0)
                continue;
            // The address comes as stored, in network byte order; the tables
            // print those same words as numbers of this machine, and so does
            // table_form.
            std::uint32_t words[4];
            std::memcpy(words, socket->id.idiag_src, sizeof words);
            if (reaches_loopback(table_form(words, reaches), reaches))
                found.push_back(socket->idiag_inode);
        }
    }
}

// A process that ended since it was listed reads as nothing, and is left out.
std::string read_file(const std::string& path)
{
    return base::read_whole_file(path.c_str()).value_or(std::string());
}

}  // namespace

std::vector<unsigned long> loopback_listeners(std::string_view table, AddressFamily family, std::uint16_t port)
{
    std::vector<unsigned long> inodes;
    std::size_t at = 0;
    while (at < table.size()) {
        auto end = table.find('\n', at);
        if (end == std::string_view::npos)
            end = table.size();
        const auto fields = fields_of(table.substr(at, end - at));
        at = end + 1;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        if (fields.size() < 10 || fields[3] != listen_state)
            continue;
        const auto local = fields[1];
        const auto colon = local.rfind(':');
        if (colon == std::string_view::npos)
            continue;
        std::uint16_t local_port = 0;
        unsigned long inode = 0;
        if (!parse_number(local.substr(colon + 1), local_port, 16) || local_port != port ||
            !parse_number(fields[9], inode, 10) || inode == 0)
            continue;
        if (reaches_loopback(local.substr(0, colon), family))
            inodes.push_back(inode);
    }
    return inodes;
}

std::expected<std::set<unsigned long>, std::string> socket_inodes_of(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* handle = ::opendir(dir.c_str());
    if (!handle)
        return std::unexpected(base::errno_text("cannot read " + dir, errno));
    std::set<unsigned long> inodes;
    while (const dirent* entry = ::readdir(handle)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        const std::string link = dir + "/" + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;  // closed meanwhile
        const std::string_view text(target, static_cast<std::size_t>(length));
        constexpr std::string_view prefix = "socket:[";
        if (!text.starts_with(prefix) || !text.ends_with("]"))
            continue;
        unsigned long inode = 0;
        if (parse_number(text.substr(prefix.size(), text.size() - prefix.size() - 1), inode, 10))
            inodes.insert(inode);
    }
    ::closedir(handle);
    return inodes;
}

// The empty case has to come first, or the loop would find nothing foreign and answer Server. One
// foreign listener is enough for Other, even when the server listens on the port too.
PortOwner owner_of(const std::vector<unsigned long>& listeners, const std::set<unsigned long>& server_sockets)
{
    if (listeners.empty())
        return PortOwner::Nobody;
    for (const auto inode : listeners)
        if (!server_sockets.contains(inode))
            return PortOwner::Other;
    return PortOwner::Server;
}

// Both families must answer. If either fails, the other's result is dropped as well, and
// port_owner starts again from the tables rather than judging by half a list.
std::expected<std::vector<unsigned long>, std::string> loopback_listeners_by_diag(std::uint16_t port)
{
    std::vector<unsigned long> found;
    for (const int family : {AF_INET, AF_INET6})
        if (auto listed = diag_listeners(family, port, found); !listed)
            return std::unexpected(listed.error());
    return found;
}

namespace {

std::expected<std::vector<unsigned long>, std::string> loopback_listeners_from_tables(std::uint16_t port)
{
    std::vector<unsigned long> listeners;
    for (const auto& [file, family] :
         {std::pair{"/proc/net/tcp", AddressFamily::Ipv4}, std::pair{"/proc/net/tcp6", AddressFamily::Ipv6}}) {
        const std::string table = read_file(file);
        // A kernel without IPv6 has no tcp6 table; without tcp there is nothing to go by.
        if (table.empty() && family == AddressFamily::Ipv4)
            return std::unexpected(std::string("cannot read /proc/net/tcp"));
        const auto found = loopback_listeners(table, family, port);
        listeners.insert(listeners.end(), found.begin(), found.end());
    }
    return listeners;
}

// Every process of the machine, from the numbered entries of /proc. A
// process that ends while it is read is left out.
std::vector<ProcessEntry> process_table()
{
    std::vector<ProcessEntry> processes;
    DIR* handle = ::opendir("/proc");
    if (!handle)
        return processes;
    while (const dirent* entry = ::readdir(handle)) {
        pid_t pid = 0;
        if (!parse_number(std::string_view(entry->d_name), pid, 10))
            continue;
        // "pid (comm) state ppid pgrp ...": the name may hold anything, so
        // the fields are read after its last parenthesis.
        const std::string stat = read_file("/proc/" + std::string(entry->d_name) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        const auto fields = fields_of(std::string_view(stat).substr(close + 1));
        ProcessEntry process{.pid = pid};
        if (fields.size() >= 3 && parse_number(fields[1], process.parent, 10) &&
            parse_number(fields[2], process.group, 10))
            processes.push_back(process);
    }
    ::closedir(handle);
    return processes;
}

}  // namespace

std::set<pid_t> server_processes(pid_t server, const std::vector<ProcessEntry>& processes)
{
    std::set<pid_t> found{server};
    // Parents before children is not the order of /proc, so walk until no
    // more are added; a process tree is shallow.
    for (bool added = true; added;) {
        added = false;
        for (const auto& process : processes)
            if (process.group == server && found.contains(process.parent) && found.insert(process.pid).second)
                added = true;
    }
    return found;
}

std::expected<PortOwner, std::string> port_owner(std::uint16_t port, pid_t server)
{
    // The diagnostics interface may be closed to us (a sandbox that allows no
    // netlink); the tables say the same, only slower.
    auto listeners = loopback_listeners_by_diag(port);
    if (!listeners)
        listeners = loopback_listeners_from_tables(port);
    if (!listeners)
        return std::unexpected(listeners.error());
    if (listeners->empty())
        return PortOwner::Nobody;
    auto sockets = socket_inodes_of(server);
    if (!sockets) {
        // A server that has ended has no descriptors: whatever listens is not it.
        if (::kill(server, 0) != 0 && errno == ESRCH)
            return PortOwner::Other;
        return std::unexpected(sockets.error());
    }
    for (const pid_t process : server_processes(server, process_table())) {
        if (process == server)
            continue;
        // A descendant that ends meanwhile, or whose descriptors are closed
        // to us, adds nothing: its listener then counts as someone else's.
        if (auto more = socket_inodes_of(process))
            sockets->insert(more->begin(), more->end());
    }
    return owner_of(*listeners, *sockets);
}

std::string port_refusal_line(std::uint16_t port, const std::expected<PortOwner, std::string>& owner)
{
    std::string line = "[shell] port " + std::to_string(port);
    if (!owner)
        line += ": cannot tell who listens there, the listening sockets or the server's descriptors cannot be read (" +
                owner.error() + ")";
    else if (*owner == PortOwner::Other)
        line += " is held by another process, not by the runtime server";
    else
        line += " accepted a connection, but nothing listens there now";
    return line + "; the page is not opened";
}

}  // namespace shell
