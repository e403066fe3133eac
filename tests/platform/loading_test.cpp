// The window shell end to end, what windows load, and what the web context keeps between starts: the probe application
// under a real X server with real WebKit, driven and observed from outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/platform/platform_test.h"
#include "tests/platform/run.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/paths.h"
#include "tests/support/test_servers.h"

using namespace std::chrono_literals;
using namespace platform_tests;

// ---- What windows load ----

// A TLS server on a free loopback port with a certificate nobody trusts.
class UntrustedTlsServer {
public:
    explicit UntrustedTlsServer(const fs::path& dir)
    {
        const auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
        const auto made = test_support::run(
            {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
                      "-out", cert}});
        if (made.status != 0)
            return;
        port_ = free_port();
        if (port_ == 0)
            return;
        try {
            server_.emplace(test_support::ChildOptions{
                .argv = {"openssl", "s_server", "-quiet", "-www", "-key", key, "-cert", cert, "-accept",
                         "127.0.0.1:" + std::to_string(port_)},
                .in = test_support::Stream::inherit(),
                .out = test_support::Stream::null(),
                .err = test_support::Stream::null(),
                .stop_signal = SIGTERM,
            });
        } catch (const std::runtime_error&) {
            return;
        }
        // Listening once a connection is accepted.
        for (int i = 0; i < 100 && !accepts(); ++i)
            std::this_thread::sleep_for(50ms);
    }
    std::uint16_t port() const { return server_ && accepts() ? port_ : 0; }

private:
    static std::uint16_t free_port()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        std::uint16_t port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        close(fd);
        return port;
    }
    bool accepts() const
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return ok;
    }
    std::optional<test_support::Child> server_;
    std::uint16_t port_ = 0;
};

TEST(Loading, a_certificate_that_does_not_verify_ends_the_load)
{
    REQUIRE_DISPLAY();
    TempDir dir;
    UntrustedTlsServer server(dir.path());
    if (server.port() == 0)
        GTEST_SKIP() << "openssl s_server could not be started";
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto outcome = probe::run(probe_path, {"load", url}, gui_env());
    EXPECT_NE(position(outcome.out, "load tls-error"), std::string::npos) << outcome.out << outcome.err;
    EXPECT_NE(position(outcome.out, "load failed " + url), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("load finished https"), std::string::npos) << outcome.out;
}

TEST(Loading, local_content_answers_every_path_of_localhost_and_no_other_host)
{
    REQUIRE_DISPLAY();
    const std::pair<const char*, const char*> rows[] = {
        {"tallyvox://localhost/no/such/page", "load finished tallyvox://localhost/no/such/page\nload served 80"},
        {"tallyvox://localhost/index", "load finished tallyvox://localhost/index\nload served 80"},
        {"index.html", "load finished tallyvox://localhost/index.html\nload served 80"},
        {"tallyvox://elsewhere/", "load failed tallyvox://elsewhere/"},
    };
    for (const auto& [url, expected] : rows) {
        auto outcome = probe::run(probe_path, {"load", url}, gui_env());
        EXPECT_NE(outcome.out.find(expected), std::string::npos) << url << "\n" << outcome.out << outcome.err;
    }
}

// ---- What the web context keeps between starts ----

// Every file below `dir`, as paths relative to it.
std::vector<std::string> files_below(const fs::path& dir)
{
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file())
            files.push_back(fs::relative(it->path(), dir).string());
    std::sort(files.begin(), files.end());
    return files;
}

// Another site's 401 in a frame of the page, or where a frame of it navigates,
// gets no login dialog over the window; the window's own origin still does.
TEST(Loading, only_the_windows_own_origin_gets_a_login_dialog)
{
    REQUIRE_DISPLAY();
    const nlohmann::json secret = {
        {"status", 401},
        {"headers",
         {{"WWW-Authenticate", "Basic realm=\"Tallyvox account: sign in again\""}, {"Content-Type", "text/html"}}},
        {"body", "<!doctype html><p>sign in</p>"}};
    test_support::TestServer other({.kind = test_support::ServerKind::Http, .routes = {{"/secret", secret}}});
    // A cancelled login ends the frame's load without a load event, so the
    // page says it is done a while after it started its frame.
    auto framed = [](const std::string& src) {
        return nlohmann::json{{"headers", {{"Content-Type", "text/html"}}},
                              {"body", "<!doctype html><title>pending</title><iframe src=\"" + src +
                                           "\"></iframe><script>setTimeout(() => document.title = 'done: framed', "
                                           "2000);</script>"}};
    };
    test_support::TestServer own(
        {.kind = test_support::ServerKind::Http,
         .routes = {{"/secret", secret},
                    {"/frame-other", framed(other.url("/secret"))},
                    {"/frame-own", framed("/secret")},
                    {"/frame-navigates", framed("/hop")},
                    {"/hop",
                     {{"headers", {{"Content-Type", "text/html"}}},
                      {"body", "<!doctype html><script>location.href = '" + other.url("/secret") + "';</script>"}}}}});
    const struct {
        const char* page;
        std::vector<std::string> asked;
    } rows[] = {
        {"/frame-other", {}},
        {"/frame-navigates", {}},
        {"/frame-own", {"login asked 127.0.0.1:" + std::to_string(own.port())}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.page);
        auto outcome = probe::run(probe_path, {"auth", own.url(row.page)}, gui_env());
        EXPECT_EQ(probe::lines_starting(outcome.out, "title "), std::vector<std::string>{"title done: framed"})
            << outcome.out << outcome.err;
        EXPECT_EQ(probe::lines_starting(outcome.out, "login asked "), row.asked) << outcome.out;
    }
    // The other site was asked, and its answer came back without credentials.
    std::size_t asked_other = 0;
    for (const auto& request : other.requests())
        if (request.at("path") == "/secret") {
            ++asked_other;
            EXPECT_FALSE(request.at("headers").contains("authorization"));
        }
    EXPECT_EQ(asked_other, 2u);
}

TEST(WebState, a_service_worker_registered_in_one_start_is_gone_in_the_next_on_the_same_origin)
{
    REQUIRE_DISPLAY();
    // The worker answers /check itself; the network says "from-network". Both
    // starts load the same origin (one server, one port), as a later start
    // would if its port came round again.
    const nlohmann::json routes = {
        {"/register",
         {{"headers", {{"Content-Type", "text/html"}}},
          {"body",
           "<!doctype html><title>pending</title><script>(async () => { try {"
           " await navigator.serviceWorker.register('/sw.js');"
           " await navigator.serviceWorker.ready;"
           " if (!navigator.serviceWorker.controller) await new Promise((r) =>"
           "   navigator.serviceWorker.addEventListener('controllerchange', r, { once: true }));"
           " const text = await (await fetch('/check')).text();"
           " document.title = 'done: registered, /check ' + text;"
           "} catch (e) { document.title = 'done: failed ' + e; } })();</script>"}}},
        {"/sw.js",
         {{"headers", {{"Content-Type", "text/javascript"}}},
          {"body",
           "self.addEventListener('install', () => self.skipWaiting());"
           "self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));"
           "self.addEventListener('fetch', (e) => {"
           "  if (new URL(e.request.url).pathname === '/check') e.respondWith(new Response('from-worker'));"
           "});"}}},
        {"/check", {{"headers", {{"Content-Type", "text/plain"}}}, {"body", "from-network"}}},
        {"/look",
         {{"headers", {{"Content-Type", "text/html"}}},
          {"body",
           "<!doctype html><title>pending</title><script>(async () => { try {"
           " const registrations = await navigator.serviceWorker.getRegistrations();"
           " const text = await (await fetch('/check')).text();"
           " document.title = 'done: ' + registrations.length + ' registrations, /check ' + text;"
           "} catch (e) { document.title = 'done: failed ' + e; } })();</script>"}}},
    };
    test_support::TestServer server({.kind = test_support::ServerKind::Http, .routes = routes});
    TempDir home;
    const auto env = gui_env({{"XDG_DATA_HOME", (home.path() / "data").string()},
                              {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                              {"XDG_CONFIG_HOME", (home.path() / "config").string()}});

    // First start: the worker is installed and answers, so workers do work here.
    auto first = probe::run(probe_path, {"title", server.url("/register")}, env);
    EXPECT_EQ(probe::lines_starting(first.out, "title "),
              std::vector<std::string>{"title done: registered, /check from-worker"})
        << first.out << first.err;

    // Second start on the same origin: no registration, and the network answers.
    auto second = probe::run(probe_path, {"title", server.url("/look")}, env);
    EXPECT_EQ(probe::lines_starting(second.out, "title "),
              std::vector<std::string>{"title done: 0 registrations, /check from-network"})
        << second.out << second.err;
    std::size_t worker_fetches = 0;
    for (const auto& request : server.requests())
        if (request.at("path") == "/sw.js")
            ++worker_fetches;
    EXPECT_EQ(worker_fetches, 1u) << "a kept registration would fetch its script again for an update check";

    // Nothing of the web content reached the disk: no cookies, storage, caches
    // or registrations. Only Mesa's shader cache and dconf's, which are none of it.
    std::vector<std::string> kept;
    for (const char* dir : {"data", "config", "cache"})
        for (const auto& file : files_below(home.path() / dir))
            if (!file.starts_with("mesa_shader_cache") && !file.starts_with("dconf/"))
                kept.push_back(std::string(dir) + "/" + file);
    EXPECT_EQ(kept, std::vector<std::string>{});
}
