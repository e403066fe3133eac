// Test servers as child processes: an HTTPS (or plain HTTP) server scripted by
// routes, and a CONNECT proxy, both on 127.0.0.1 with a free port, and the
// certificates of a test CA made once per test binary.
#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace test_support {

struct Certificates {
    std::filesystem::path directory;
    std::filesystem::path ca;                                 // trust this one through SSL_CERT_FILE
    std::filesystem::path server_cert, server_key;            // 127.0.0.1 and localhost
    std::filesystem::path wrong_host_cert, wrong_host_key;    // wrong-host.invalid only
    std::filesystem::path self_signed_cert, self_signed_key;  // 127.0.0.1, not from the CA
};

// Made on first use into a temporary directory, removed when the binary exits.
const Certificates& certificates();

// Points SSL_CERT_FILE at the test CA (and SSL_CERT_DIR at an empty directory,
// so that nothing else is trusted).
void trust_test_ca();

// The peak resident memory so far (VmHWM) of this process, or of process
// `pid`, in KiB; -1 when it cannot be read.
long peak_resident_kib(pid_t pid = 0);

enum class ServerKind { Https, Http, Proxy };
enum class ServerCert { Trusted, WrongHost, SelfSigned };

struct ServerOptions {
    ServerKind kind = ServerKind::Https;
    ServerCert cert = ServerCert::Trusted;
    nlohmann::json routes = nlohmann::json::object();  // see https-server.mjs
    std::optional<std::uint16_t> port;                 // default: a free one
    std::optional<std::uint64_t> rate;                 // body bytes per second, all answers together
};

// Starts tests/support/https-server.mjs and waits until it listens; throws
// std::runtime_error when it does not. Killed on destruction; it also exits
// by itself when this process dies.
class TestServer {
public:
    explicit TestServer(ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>" (or http://).
    std::string base_url() const;
    // base_url() followed by `path`, which starts with "/".
    std::string url(std::string_view path) const;
    // The server reads its routes again for every request.
    void set_routes(const nlohmann::json& routes);
    // The request log so far: one object per request (see https-server.mjs).
    std::vector<nlohmann::json> requests() const;
    // One object per answer whose body has gone out: path, status, range, bytes.
    std::vector<nlohmann::json> sent() const;
    // The body bytes of all answers so far.
    std::uint64_t bytes_sent() const;
    // An answer is noted once its last byte has been handed to the system,
    // which may be just after the client has read it: waits (up to a few
    // seconds) until `count` answers are noted, and returns them.
    std::vector<nlohmann::json> wait_sent(std::size_t count) const;

private:
    TempDir dir_;
    ServerKind kind_;
    std::optional<Child> child_;
    std::uint16_t port_ = 0;
};

// Starts a server on the fixed port that `options` names into `served`. CTest's
// resource lock keeps the tests of one build tree off that port, but a run in
// another tree on the same machine may hold it for a while: the start is tried
// again every half second for up to `wait` before its error is thrown.
TestServer& start_on_fixed_port(std::optional<TestServer>& served, const ServerOptions& options,
                                std::chrono::seconds wait);

// The bytes the server sends for a "bodyBytes" route: byte i is i % 251.
std::vector<std::uint8_t> generated_body(std::size_t length);

// The tests/support directory of the source tree.
std::filesystem::path support_dir();

}  // namespace test_support
