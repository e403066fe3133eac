/*
 * Runs a Node script as a child process and exchanges data with it through files in a temporary
 * directory. The TestServer constructor turns its options into a command line, writes the routes,
 * starts the child and blocks until its first output line names the port. After that the routes
 * file carries instructions to the server, and two logs of one JSON object per line carry requests
 * and answers back, read whole on each call. The certificates for HTTPS come from a shell script
 * run on first use, and live in a static object until the process exits.
 */
#include "tests/support/test_servers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/paths.h"

namespace test_support {
namespace {

constexpr auto listen_timeout = std::chrono::seconds(20);

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what);
}

// To its end, with our standard streams.
int run(const std::vector<std::string>& argv)
{
    Child child({.argv = argv, .in = Stream::inherit()});
    const int status = child.wait();
    return child.ended_by_signal() ? -1 : status;
}

}  // namespace

long peak_resident_kib(pid_t pid)
{
    // A line such as "VmHWM:    5120 kB" gives 5120: the label is 6 characters long, and stol
    // skips the blanks and stops before the unit. A file that cannot be opened yields no lines and
    // so -1.
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return -1;
}

namespace {

// Keeps the directory and the paths into it together, so they live equally long. When the script
// fails the constructor throws, the static in certificates() stays unmade, and the next call tries
// again.
struct MadeCertificates {
    TempDir dir;
    Certificates certs;
    MadeCertificates()
    {
        const auto& d = dir.path();
        if (run({"bash", (support_dir() / "make-ca.sh").string(), d.string()}) != 0)
            fail("make-ca.sh failed");
        certs = {
            .directory = d,
            .ca = d / "ca.pem",
            .server_cert = d / "server.pem",
            .server_key = d / "server.key",
            .wrong_host_cert = d / "wrong-host.pem",
            .wrong_host_key = d / "wrong-host.key",
            .self_signed_cert = d / "self-signed.pem",
            .self_signed_key = d / "self-signed.key",
        };
        std::filesystem::create_directory(d / "no-other-roots");
    }
};

}  // namespace

std::filesystem::path support_dir()
{
    return paths::support_dir;
}

const Certificates& certificates()
{
    static MadeCertificates made;
    return made.certs;
}

void trust_test_ca()
{
    const auto& certs = certificates();
    setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
    setenv("SSL_CERT_DIR", (certs.directory / "no-other-roots").c_str(), 1);
}

TestServer::TestServer(ServerOptions options) : kind_(options.kind)
{
    // Without a given port the server gets 0, with which the system picks a free one; the number
    // is learned from its output below.
    std::vector<std::string> argv = {"node",
                                     (support_dir() / "https-server.mjs").string(),
                                     "--log",
                                     (dir_.path() / "requests.jsonl").string(),
                                     "--sent-log",
                                     (dir_.path() / "sent.jsonl").string(),
                                     "--port",
                                     std::to_string(options.port.value_or(0)),
                                     "--exit-with-stdin"};
    if (options.rate)
        argv.insert(argv.end(), {"--rate", std::to_string(*options.rate)});
    switch (options.kind) {
    case ServerKind::Https: {
        const auto& certs = certificates();
        auto [cert, key] = options.cert == ServerCert::Trusted ? std::pair{certs.server_cert, certs.server_key}
                           : options.cert == ServerCert::WrongHost
                               ? std::pair{certs.wrong_host_cert, certs.wrong_host_key}
                               : std::pair{certs.self_signed_cert, certs.self_signed_key};
        argv.insert(argv.end(), {"--mode", "https", "--cert", cert.string(), "--key", key.string()});
        break;
    }
    case ServerKind::Http: argv.insert(argv.end(), {"--mode", "http"}); break;
    case ServerKind::Proxy: argv.insert(argv.end(), {"--mode", "proxy"}); break;
    }
    if (options.kind != ServerKind::Proxy) {
        set_routes(options.routes);
        argv.insert(argv.end(), {"--routes", (dir_.path() / "routes.json").string()});
    }

    // It ends by itself when its standard input ends, that is when we do.
    child_.emplace(ChildOptions{.argv = argv, .in = Stream::pipe(), .out = Stream::pipe()});
    const int out = child_->output_fd();

    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + listen_timeout;
    // The line may arrive in pieces, so bytes are gathered up to the newline. The time left is
    // worked out afresh each round, so pieces do not extend the limit.
    while (seen.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{.fd = out, .events = POLLIN, .revents = 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) == 0)
            fail("test server did not start listening in time");
        char buffer[256];
        ssize_t n = read(out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("test server exited before listening");
        seen.append(buffer, std::size_t(n));
    }
    if (!seen.starts_with("listening "))
        fail("unexpected test server output: " + seen);
    // What follows the 10 characters of "listening " is the port: "listening 40123" gives 40123.
    port_ = static_cast<std::uint16_t>(std::stoi(seen.substr(10)));
}

// Members go in reverse order of declaration: the child before the directory that holds its logs.
TestServer::~TestServer() = default;

std::string TestServer::base_url() const
{
    return std::string(kind_ == ServerKind::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string TestServer::url(std::string_view path) const
{
    return base_url() + std::string(path);
}

TestServer& start_on_fixed_port(std::optional<TestServer>& served, const ServerOptions& options,
                                std::chrono::seconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        try {
            // emplace() drops a server already in `served` before it builds the new one, and
            // leaves `served` empty if that throws. The deadline is looked at only after a failed
            // start, so a wait of 0 still makes one attempt, and a slow failure can run past
            // `wait`.
            return served.emplace(options);
        } catch (const std::runtime_error&) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
}

void TestServer::set_routes(const nlohmann::json& routes)
{
    // Written aside and renamed, so the server never reads half a file.
    auto target = dir_.path() / "routes.json";
    auto temp = dir_.path() / "routes.json.new";
    {
        // The inner block closes the file, which writes out its buffer, before the rename puts it
        // under the final name.
        std::ofstream file(temp);
        file << routes.dump();
        if (!file)
            fail("cannot write routes file");
    }
    std::filesystem::rename(temp, target);
}

std::vector<nlohmann::json> TestServer::requests() const
{
    std::vector<nlohmann::json> result;
    std::ifstream file(dir_.path() / "requests.jsonl");
    std::string line;
    while (std::getline(file, line))
        if (!line.empty())
            result.push_back(nlohmann::json::parse(line));
    return result;
}

std::vector<nlohmann::json> TestServer::sent() const
{
    std::vector<nlohmann::json> result;
    std::ifstream file(dir_.path() / "sent.jsonl");
    std::string line;
    while (std::getline(file, line))
        if (!line.empty())
            result.push_back(nlohmann::json::parse(line));
    return result;
}

std::vector<nlohmann::json> TestServer::wait_sent(std::size_t count) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto answers = sent();
    // Time up is no error: the list may then be shorter than `count`, and it can also be longer,
    // so callers check its size.
    while (answers.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answers = sent();
    }
    return answers;
}

std::uint64_t TestServer::bytes_sent() const
{
    std::uint64_t total = 0;
    for (const auto& answer : sent())
        total += answer.at("bytes").get<std::uint64_t>();
    return total;
}

std::vector<std::uint8_t> generated_body(std::size_t length)
{
    std::vector<std::uint8_t> body(length);
    // The pattern repeats every 251 bytes, out of step with blocks of a power of two: byte 251 is
    // 0 again but byte 4096 is 80, so a misplaced 4096-byte block shows up.
    for (std::size_t i = 0; i < length; ++i)
        body[i] = static_cast<std::uint8_t>(i % 251);
    return body;
}

}  // namespace test_support
