// Who holds the server's port: the kernel's socket tables read as a table of
// cases, then real listeners of this process and of another one.
#include "shell/port_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

#include "base/read_file.h"
#include "shell/sidecar.h"
#include "tests/support/files.h"

using shell::AddressFamily;
using shell::PortOwner;

namespace {

// One row of /proc/net/tcp or tcp6 as the kernel prints it.
std::string row(const std::string& local, const std::string& state, unsigned long inode)
{
    return "   3: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  1000        0 " +
           std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0\n";
}

// The heading line of the table, which has neither a port nor an inode to offer.
const std::string header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// A listener on an IPv4 address of our choice.
base::UniqueFd listen_on(in_addr_t address, std::uint16_t port)
{
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd.get(), 4) != 0)
        throw std::runtime_error("cannot listen");
    return fd;
}

std::uint16_t port_of(const base::UniqueFd& fd)
{
    sockaddr_in where{};
    socklen_t length = sizeof where;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&where), &length);
    return ntohs(where.sin_port);
}

}  // namespace

TEST(PortOwnerTable, finds_the_listeners_that_a_connection_to_127_0_0_1_reaches)
{
    // Port 0x1F90 is 8080.
    struct Case {
        const char* what;
        AddressFamily family;
        std::string table;
        std::vector<unsigned long> expected;
    } cases[] = {
        {"127.0.0.1, listening", AddressFamily::Ipv4, row("0100007F:1F90", "0A", 11), {11}},
        {"the wildcard address takes loopback connections too",
         AddressFamily::Ipv4,
         row("00000000:1F90", "0A", 12),
         {12}},
        {"lower-case hex is the same address", AddressFamily::Ipv4, row("0100007f:1f90", "0A", 13), {13}},
        {"another port", AddressFamily::Ipv4, row("0100007F:1F91", "0A", 14), {}},
        {"another address (127.0.0.2) is not reached", AddressFamily::Ipv4, row("0200007F:1F90", "0A", 15), {}},
        {"a connection, not a listener (01 is ESTABLISHED)", AddressFamily::Ipv4, row("0100007F:1F90", "01", 16), {}},
        {"a listener without an inode is skipped", AddressFamily::Ipv4, row("0100007F:1F90", "0A", 0), {}},
        {"IPv6 wildcard: dual-stack, reaches IPv4 as well",
         AddressFamily::Ipv6,
         row("00000000000000000000000000000000:1F90", "0A", 21),
         {21}},
        {"IPv4-mapped 127.0.0.1", AddressFamily::Ipv6, row("0000000000000000FFFF00000100007F:1F90", "0A", 22), {22}},
        {"::1 takes no IPv4 connection",
         AddressFamily::Ipv6,
         row("00000000000000000000000001000000:1F90", "0A", 23),
         {}},
        {"the IPv4 form in the IPv6 table means nothing", AddressFamily::Ipv6, row("0100007F:1F90", "0A", 24), {}},
        {"several, with the header and a broken line",
         AddressFamily::Ipv4,
         header + row("0100007F:1F90", "0A", 31) + "   4: garbage\n" + row("00000000:1F90", "0A", 32),
         {31, 32}},
        {"an empty table", AddressFamily::Ipv4, "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::loopback_listeners(c.table, c.family, 8080), c.expected) << c.what;
}

// The first list holds the inodes listening on the port, the second those of the sockets the
// server has. No listener means Nobody, whatever the server holds; otherwise a single inode
// missing from the second list is enough for Other.
TEST(PortOwnerTable, only_a_port_whose_every_listener_is_the_servers_belongs_to_it)
{
    EXPECT_EQ(shell::owner_of({}, {1, 2}), PortOwner::Nobody);
    EXPECT_EQ(shell::owner_of({1}, {1, 2}), PortOwner::Server);
    // Socket 3 is the server's but does not listen on this port, and that changes nothing.
    EXPECT_EQ(shell::owner_of({1, 2}, {1, 2, 3}), PortOwner::Server);
    EXPECT_EQ(shell::owner_of({3}, {1, 2}), PortOwner::Other);
    // The server and someone else (SO_REUSEPORT, or a wildcard beside it).
    EXPECT_EQ(shell::owner_of({1, 3}, {1, 2}), PortOwner::Other);
    // A server without known sockets cannot own a port on which something listens.
    EXPECT_EQ(shell::owner_of({1}, {}), PortOwner::Other);
}

TEST(PortOwner, a_port_this_process_listens_on_is_its_own_and_no_one_elses)
{
    auto listener = listen_on(htonl(INADDR_LOOPBACK), 0);
    const auto port = port_of(listener);
    EXPECT_EQ(shell::port_owner(port, ::getpid()), PortOwner::Server);

    // Our parent holds no such socket: for it the port is someone else's.
    EXPECT_EQ(shell::port_owner(port, ::getppid()), PortOwner::Other);

    listener = base::UniqueFd();
    EXPECT_EQ(shell::port_owner(port, ::getpid()), PortOwner::Nobody);
}

TEST(PortOwner, a_process_that_ends_between_the_open_and_the_read_of_its_stat_reads_as_nothing)
{
    // The process table opens each /proc/PID/stat and then reads it; a
    // process that ends in between makes the read fail with ESRCH, which a
    // stream turned into an exception that ended the shell at start.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string path = "/proc/" + std::to_string(child) + "/stat";
    const base::UniqueFd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(stat) << path;
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    EXPECT_EQ(base::read_to_end(stat.get()).value_or(""), "");
    // A live process's file reads whole.
    const base::UniqueFd own(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    EXPECT_NE(base::read_to_end(own.get()).value_or("").find(')'), std::string::npos);
}

TEST(PortOwnerTable, the_servers_processes_are_its_descendants_in_its_process_group)
{
    using shell::ProcessEntry;
    // 100 is the server, leading group 100.
    const std::vector<ProcessEntry> processes = {
        {.pid = 1, .parent = 0, .group = 1},       {.pid = 50, .parent = 1, .group = 50},  // the shell
        {.pid = 100, .parent = 50, .group = 100},   // the server (a wrapper, say)
        {.pid = 103, .parent = 101, .group = 100},  // a grandchild, listed before its parent
        {.pid = 101, .parent = 100, .group = 100},  // Node.js, started by the wrapper
        {.pid = 102, .parent = 100, .group = 102},  // detached into a group of its own
        {.pid = 104, .parent = 102, .group = 100},  // below the detached one: no longer the server's
        {.pid = 105, .parent = 50, .group = 100},   // joined the group, but no descendant
    };
    EXPECT_EQ(shell::server_processes(100, processes), (std::set<pid_t>{100, 101, 103}));
    EXPECT_EQ(shell::server_processes(999, processes), (std::set<pid_t>{999}));
}

TEST(PortOwnerTable, each_refusal_says_why_in_its_own_words)
{
    EXPECT_EQ(shell::port_refusal_line(4242, PortOwner::Other),
              "[shell] port 4242 is held by another process, not by the runtime server; the page is not opened");
    EXPECT_EQ(shell::port_refusal_line(4242, PortOwner::Nobody),
              "[shell] port 4242 accepted a connection, but nothing listens there now; the page is not opened");
    EXPECT_EQ(shell::port_refusal_line(4242, std::unexpected(std::string("cannot read /proc/net/tcp"))),
              "[shell] port 4242: cannot tell who listens there, the listening sockets or the server's descriptors "
              "cannot be read (cannot read /proc/net/tcp); the page is not opened");
}

TEST(PortOwner, a_listener_of_a_child_the_server_keeps_in_its_group_is_the_servers)
{
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached ? "the child left the group" : "the child stayed in the group");
        auto port = shell::free_port();
        ASSERT_TRUE(port) << port.error();
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // The server leads a group, as the shell starts it, and like a wrapper
        // script it runs the real listener as its child.
        const pid_t server = ::fork();
        ASSERT_GE(server, 0);
        if (server == 0) {
            ::setpgid(0, 0);
            if (::fork() == 0) {
                if (detached)
                    ::setsid();
                auto fd = listen_on(htonl(INADDR_LOOPBACK), *port);
                const pid_t self = ::getpid();
                (void)!::write(ready[1], &self, sizeof self);
                ::pause();
                ::_exit(0);
            }
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        pid_t listener = -1;
        ASSERT_EQ(::read(ready[0], &listener, sizeof listener), static_cast<ssize_t>(sizeof listener));
        ::close(ready[0]);

        EXPECT_EQ(shell::port_owner(*port, server), detached ? PortOwner::Other : PortOwner::Server);
        ::kill(-server, SIGKILL);
        ::kill(listener, SIGKILL);
        ::waitpid(server, nullptr, 0);
    }
}

TEST(PortOwner, a_listener_on_the_wildcard_address_held_by_another_process_is_found)
{
    auto port = shell::free_port();
    ASSERT_TRUE(port) << port.error();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process: binds 0.0.0.0 at the port, says so, and waits to
        // be killed. In a process group of its own, it is nobody's server
        // process but its own, whichever group this test runs in.
        ::setpgid(0, 0);
        auto fd = listen_on(htonl(INADDR_ANY), *port);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    EXPECT_EQ(shell::port_owner(*port, ::getpid()), PortOwner::Other);
    EXPECT_EQ(shell::port_owner(*port, child), PortOwner::Server);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Ended: whatever the tables may still hold, a gone process owns nothing.
    EXPECT_NE(shell::port_owner(*port, child), PortOwner::Server);
}

namespace {

// A listener on any address of either family, and its socket inode.
struct AnyListener {
    base::UniqueFd fd;
    std::uint16_t port = 0;
    unsigned long inode = 0;

    AnyListener(int family, const char* address) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_storage where{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
            v4->sin_family = AF_INET;
            ::inet_pton(AF_INET, address, &v4->sin_addr);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
            v6->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address, &v6->sin6_addr);
            length = sizeof *v6;
        }
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), length) != 0 || ::listen(fd.get(), 4) != 0)
            throw std::runtime_error(std::string("cannot listen on ") + address);
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&where), &length);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&where)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&where)->sin6_port);
        struct stat status {};
        ::fstat(fd.get(), &status);
        inode = status.st_ino;
    }
};

}  // namespace

TEST(PortOwner, the_kernels_list_of_listeners_and_its_tables_agree_on_who_a_loopback_connection_reaches)
{
    struct Case {
        int family;
        const char* address;
        bool reached;
    } cases[] = {
        {AF_INET, "127.0.0.1", true},  {AF_INET, "0.0.0.0", true},
        {AF_INET, "127.0.0.2", false},  // loopback too, but another address
        {AF_INET6, "::", true},        {AF_INET6, "::ffff:127.0.0.1", true},
        {AF_INET6, "::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        AnyListener listener(c.family, c.address);
        const std::vector<unsigned long> expected =
            c.reached ? std::vector<unsigned long>{listener.inode} : std::vector<unsigned long>{};
        auto listed = shell::loopback_listeners_by_diag(listener.port);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(*listed, expected);
        auto tables =
            shell::loopback_listeners(test_support::read_file("/proc/net/tcp"), AddressFamily::Ipv4, listener.port);
        const auto v6 =
            shell::loopback_listeners(test_support::read_file("/proc/net/tcp6"), AddressFamily::Ipv6, listener.port);
        tables.insert(tables.end(), v6.begin(), v6.end());
        EXPECT_EQ(tables, expected);
    }
}
