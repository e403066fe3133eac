#include "shell/port_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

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

template <typename T>
bool parse_number(std::string_view text, T& value, int base)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

bool upper_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != b[i])
            return false;
    return true;
}

// The kernel prints each 32-bit word of an address in host byte order; on the
// little-endian machines we run on 127.0.0.1 reads "0100007F".
bool reaches_loopback(std::string_view address, AddressFamily family)
{
    if (family == AddressFamily::Ipv4)
        return upper_equal(address, "0100007F") || upper_equal(address, "00000000");
    return upper_equal(address, "00000000000000000000000000000000") ||   // [::]
           upper_equal(address, "0000000000000000FFFF00000100007F") ||   // [::ffff:127.0.0.1]
           upper_equal(address, "0000000000000000FFFF000000000000");     // [::ffff:0.0.0.0]
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::vector<unsigned long> loopback_listeners(std::string_view table, AddressFamily family,
                                              std::uint16_t port)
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
        return std::unexpected("cannot read " + dir + ": " + std::strerror(errno));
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

PortOwner owner_of(const std::vector<unsigned long>& listeners, const std::set<unsigned long>& server_sockets)
{
    if (listeners.empty())
        return PortOwner::Nobody;
    for (const auto inode : listeners)
        if (!server_sockets.contains(inode))
            return PortOwner::Other;
    return PortOwner::Server;
}

std::expected<PortOwner, std::string> port_owner(std::uint16_t port, pid_t server)
{
    std::vector<unsigned long> listeners;
    for (const auto& [file, family] : {std::pair{"/proc/net/tcp", AddressFamily::Ipv4},
                                       std::pair{"/proc/net/tcp6", AddressFamily::Ipv6}}) {
        const std::string table = read_file(file);
        // A kernel without IPv6 has no tcp6 table; without tcp there is nothing to go by.
        if (table.empty() && family == AddressFamily::Ipv4)
            return std::unexpected(std::string("cannot read /proc/net/tcp"));
        const auto found = loopback_listeners(table, family, port);
        listeners.insert(listeners.end(), found.begin(), found.end());
    }
    if (listeners.empty())
        return PortOwner::Nobody;
    auto sockets = socket_inodes_of(server);
    // A server that has ended has no descriptors: whatever listens is not it.
    if (!sockets)
        return PortOwner::Other;
    return owner_of(listeners, *sockets);
}

}  // namespace shell
