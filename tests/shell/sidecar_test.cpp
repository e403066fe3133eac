// The readiness wait, the port and the context-creation thread, in-process.
#include "shell/sidecar.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/environment.h"
#include "shell/context_thread.h"
#include "shell/launch.h"
#include "update/install.h"

using namespace std::chrono_literals;

namespace {

// A listener on 127.0.0.1 that never accepts: connections wait in its backlog.
struct Listener {
    base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;

    explicit Listener(std::uint16_t wanted = 0)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(wanted);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 8) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }

    bool has_pending_connection() const
    {
        pollfd entry{.fd = fd.get(), .events = POLLIN, .revents = 0};
        // A listening socket is readable while a connection waits to be accepted. The timeout of 0
        // makes this a mere look, and since nothing is accepted, asking again gives the same
        // answer.
        return ::poll(&entry, 1, 0) == 1;
    }
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(WaitReady, a_server_that_listens_already_is_ready_without_any_sleep)
{
    // It accepts nothing and serves nothing: an accepted connection is enough.
    Listener server;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(shell::wait_ready(server.port, shell::readiness_timeout));
    EXPECT_LT(seconds_since(start), 0.19);  // less than one poll interval: no sleep
    // Shows that wait_ready really connected. The connection stays in the backlog although the
    // call has returned.
    EXPECT_TRUE(server.has_pending_connection());
}

TEST(WaitReady, a_server_that_starts_listening_later_is_found_by_a_later_poll)
{
    auto port = shell::free_port();
    ASSERT_TRUE(port) << port.error();
    // Lives outside the thread, so the socket goes on listening after the thread has ended.
    std::optional<Listener> server;
    std::thread late([&] {
        std::this_thread::sleep_for(450ms);
        server.emplace(*port);
    });
    const auto start = std::chrono::steady_clock::now();
    const bool ready = shell::wait_ready(*port, 5s);
    // Measured before the join, so that waiting for the thread does not count. With attempts at 0,
    // 200, 400 and 600 ms the last one succeeds, at about 0.6 s.
    const double waited = seconds_since(start);
    late.join();
    EXPECT_TRUE(ready);
    // Attempts every 200 ms (later on a busy machine): the first one after
    // 450 ms finds it, one poll interval later at most, give or take the load.
    EXPECT_GE(waited, 0.45);
    EXPECT_LT(waited, 1.5);
}

TEST(WaitReady, nothing_listening_gives_up_after_the_timeout)
{
    auto port = shell::free_port();
    ASSERT_TRUE(port) << port.error();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(shell::wait_ready(*port, 1s));
    const double waited = seconds_since(start);
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 2.0);  // the last attempt may end a little after the timeout
}

TEST(WaitReady, no_attempt_starts_once_the_timeout_has_passed)
{
    Listener server;
    // The server could be reached, so false can only come from the timeout. The empty backlog then
    // shows that no connection was tried.
    EXPECT_FALSE(shell::wait_ready(server.port, 0s));
    EXPECT_FALSE(server.has_pending_connection());
}

TEST(FreePort, gives_a_loopback_port_that_can_be_bound_at_once)
{
    // The two ports are not compared: a port is only found here, not reserved, so nothing promises
    // that they differ.
    auto first = shell::free_port();
    auto second = shell::free_port();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*first, 0);
    // The temporary listener throws if the port is taken, and releases it again at the end of the
    // statement.
    EXPECT_NO_THROW(Listener{*first});
}

TEST(ContextThread, runs_with_a_stack_of_exactly_8_mib_and_its_own_name)
{
    std::size_t stack_size = 0;
    // Linux limits a thread name to 16 bytes including the final zero.
    char name[16] = {};
    bool other_thread = false;
    const auto caller = std::this_thread::get_id();
    // The lambda writes to locals of this test through references, and they are read right after
    // the call, which therefore has to return only when the lambda has finished.
    auto done = shell::run_on_context_thread([&] {
        pthread_attr_t attributes;
        // Asks for the attributes of the running thread, not for defaults. A failed assertion
        // leaves only the lambda; stack_size then stays 0 and the check below fails too.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        pthread_attr_getstacksize(&attributes, &stack_size);
        pthread_attr_destroy(&attributes);
        pthread_getname_np(pthread_self(), name, sizeof name);
        other_thread = std::this_thread::get_id() != caller;
    });
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(other_thread);
    // 8 * 1024 * 1024 bytes.
    EXPECT_EQ(stack_size, 8'388'608u);
    EXPECT_STREQ(name, shell::context_thread_name);
}

TEST(ContextThread, a_construction_that_throws_is_reported_as_one_line)
{
    // An exception that left the thread's function would terminate the process, so it has to come
    // back as an error value with its text kept in the message.
    auto done = shell::run_on_context_thread([] { throw std::runtime_error("bad constant"); });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, shell::ContextThreadError::Kind::Construction);
    EXPECT_NE(done.error().message.find("generated application context"), std::string::npos);
    EXPECT_NE(done.error().message.find("bad constant"), std::string::npos);
    EXPECT_EQ(done.error().message.find('\n'), std::string::npos);
}

// The server's fallback data directory and the installer's first temporary
// location come from TMPDIR under the one rule every variable is read by.
TEST(SystemTempDirectory, the_server_and_the_installer_read_tmpdir_alike)
{
    const char* saved = std::getenv("TMPDIR");
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Row {
        const char* what;
        std::optional<std::string> set_to;  // nullopt: absent
        std::string directory;
    } rows[] = {
        {"absent", std::nullopt, "/tmp"},
        {"empty", "", "/tmp"},
        {"not text", "/var/tmp/\xff", "/tmp"},
        {"a path", "/var/tmp/x y", "/var/tmp/x y"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.set_to)
            ::setenv("TMPDIR", row.set_to->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        EXPECT_EQ(base::system_temp_directory(), row.directory);
        EXPECT_EQ(shell::data_dir(std::nullopt), std::filesystem::path(row.directory) / "data");
        EXPECT_EQ(update::temp_locations(update::temp_location_sources("/opt/app/Tallyvox.AppImage")).front(),
                  row.directory);
    }
    if (restore)
        ::setenv("TMPDIR", restore->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}
