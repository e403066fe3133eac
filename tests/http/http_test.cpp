/*
 * Runs the base::http client against local servers and checks both what the client returns and
 * what the servers logged. A TestServer is built from a table of routes, whose JSON options set
 * the answer or make it stall, trickle or break off. Cases build a Request, adjust it, and pass it
 * to get_all for a whole response, or to get and get_many with handlers that receive the head and
 * the body pieces. Transport failures come back as error values, whereas an HTTP status such as
 * 404 is an ordinary response. Server logs serve to prove that a request did not happen, or which
 * way it went.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

#include "tests/support/environment.h"
#include "tests/support/test_servers.h"

using namespace std::chrono_literals;
using base::http::Proxy;
using base::http::Request;
using nlohmann::json;
using test_support::ServerCert;
using test_support::ServerKind;
using test_support::TestServer;

namespace {

class HttpClient : public ::testing::Test {
protected:
    // Several cases set proxy variables and leave them set. The environment belongs to the whole
    // process, so it is cleared before each case to keep one from steering the next.
    void SetUp() override
    {
        test_support::trust_test_ca();
        test_support::clear_proxy_environment();
    }

    // Sets only the URL and the user agent. Certificate checks, time limits, redirects and proxy
    // choice keep the defaults of Request, which several cases rely on.
    static Request request(std::string url) { return {.url = std::move(url), .user_agent = "tallyvox-test/1.0"}; }
};

// Accepts both outcomes because it is also used where success is possible, as in the certificate
// table. An unexpected success is then reported with its status instead of reading an error that
// is not there.
std::string error_of(const std::expected<base::http::Response, base::http::Error>& r)
{
    return r ? std::string("(no error, status ") + std::to_string(r->head.status) + ")" : r.error().message;
}

TEST_F(HttpClient, get_sends_the_headers_and_user_agent_and_no_accept_encoding)
{
    TestServer server({.routes = {{"/feed", {{"body", "{}"}, {"headers", {{"X-Answer", "42"}}}}}}});
    auto r = request(server.url("/feed"));
    // A header with an empty value has to reach the server as an empty header, not be left out.
    r.headers = {{"Accept", "application/json"}, {"X-Empty", ""}};
    auto response = base::http::get_all(r);
    ASSERT_TRUE(response) << error_of(response);
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->body, "{}");
    // Header lookup ignores case: the route sends X-Answer and the lookup asks for x-answer.
    EXPECT_EQ(response->head.header("x-answer"), "42");

    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    const auto& headers = log[0]["headers"];
    EXPECT_EQ(headers["accept"], "application/json");
    EXPECT_EQ(headers["user-agent"], "tallyvox-test/1.0");
    EXPECT_EQ(headers["x-empty"], "");
    // Advertising no encodings means a server has no reason to compress the body, so the bytes
    // handed on are those of the resource itself.
    EXPECT_FALSE(headers.contains("accept-encoding"));
}

TEST_F(HttpClient, a_header_with_a_line_break_is_refused_before_sending)
{
    auto r = request("https://127.0.0.1:1/");
    // Sent as it is, the line break would end this header and turn the rest of the value into a
    // second one.
    r.headers = {{"X-Bad", "a\r\nInjected: yes"}};
    auto response = base::http::get_all(r);
    ASSERT_FALSE(response);
    // The text matters, not just the failure: nothing is expected to listen on port 1, so a client
    // that did try to connect would fail too, but with another message.
    EXPECT_NE(response.error().message.find("invalid request header"), std::string::npos);
}

TEST_F(HttpClient, certificates_are_verified_unless_a_flag_says_otherwise)
{
    struct Row {
        ServerCert cert;
        bool accept_invalid_certs, accept_invalid_hostnames, succeeds;
    };
    // The two flags are independent. Accepting any issuer does not excuse a wrong name, and
    // accepting any name does not excuse an unknown issuer, so each bad certificate passes only
    // with its own flag.
    const Row rows[] = {
        {ServerCert::Trusted, false, false, true},    {ServerCert::SelfSigned, false, false, false},
        {ServerCert::SelfSigned, false, true, false},  // the name is right, the issuer is not
        {ServerCert::SelfSigned, true, false, true},  {ServerCert::WrongHost, false, false, false},
        {ServerCert::WrongHost, true, false, false},  // trusted issuer, wrong name
        {ServerCert::WrongHost, false, true, true},
    };
    for (const auto& row : rows) {
        TestServer server({.cert = row.cert, .routes = {{"/", {{"body", "ok"}}}}});
        auto r = request(server.url("/"));
        r.accept_invalid_certs = row.accept_invalid_certs;
        r.accept_invalid_hostnames = row.accept_invalid_hostnames;
        auto response = base::http::get_all(r);
        // Placed after the request so that the trace can include its outcome. It is attached to
        // the failures of the checks below it.
        SCOPED_TRACE(testing::Message() << "cert " << int(row.cert) << " certs " << row.accept_invalid_certs
                                        << " hostnames " << row.accept_invalid_hostnames << ": " << error_of(response));
        EXPECT_EQ(bool(response), row.succeeds);
        if (!response) {
            EXPECT_NE(response.error().message.find(server.url("/")), std::string::npos);
        }
    }
}

TEST_F(HttpClient, ten_redirects_are_followed_and_the_eleventh_fails)
{
    TestServer server({.routes = {{"/final", {{"body", "arrived"}}}}});
    auto ten = base::http::get_all(request(server.url("/redirect/10/final")));
    ASSERT_TRUE(ten) << error_of(ten);
    EXPECT_EQ(ten->body, "arrived");
    // Ten redirect answers and the final page make eleven requests.
    EXPECT_EQ(server.requests().size(), 11u);

    auto eleven = base::http::get_all(request(server.url("/redirect/11/final")));
    ASSERT_FALSE(eleven);
    EXPECT_NE(eleven.error().message.find("too many redirects"), std::string::npos);
}

TEST_F(HttpClient, a_redirect_leaves_https_only_when_insecure_redirects_are_allowed)
{
    TestServer plain({.kind = ServerKind::Http, .routes = {{"/plain", {{"body", "plain"}}}}});
    TestServer server({.routes = {{"/to-http", {{"redirect", plain.url("/plain")}}},
                                  {"/to-file", {{"redirect", "file:///etc/passwd"}}}}});

    auto refused = base::http::get_all(request(server.url("/to-http")));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("refused"), std::string::npos) << refused.error().message;
    // An error alone could come after the plain request had gone out. The empty log shows that the
    // redirect was refused before anything was sent over HTTP.
    EXPECT_TRUE(plain.requests().empty());

    // Same route as above with only the flag changed, so the flag alone explains the different
    // result.
    auto r = request(server.url("/to-http"));
    r.allow_insecure_redirects = true;
    auto allowed = base::http::get_all(r);
    ASSERT_TRUE(allowed) << error_of(allowed);
    EXPECT_EQ(allowed->body, "plain");

    r.url = server.url("/to-file");  // file:// is never followed, flag or not
    auto file = base::http::get_all(r);
    ASSERT_FALSE(file);
    // The message has to name the refused scheme, which tells this refusal from a failure to
    // fetch.
    EXPECT_NE(file.error().message.find("file:"), std::string::npos) << file.error().message;
}

TEST_F(HttpClient, a_redirect_without_location_is_the_final_response)
{
    TestServer server({.routes = {{"/moved", {{"status", 302}, {"body", "nowhere"}}}}});
    auto response = base::http::get_all(request(server.url("/moved")));
    ASSERT_TRUE(response) << error_of(response);
    // With no target there is nothing to follow, so the caller gets the 302 and its body as a
    // completed response and must check the status itself.
    EXPECT_EQ(response->head.status, 302);
    EXPECT_EQ(response->body, "nowhere");
}

TEST_F(HttpClient, credentials_do_not_follow_a_redirect_to_another_origin)
{
    // Both servers run on this machine but on different ports. The port is part of an origin, so
    // this redirect counts as leaving it.
    TestServer other({.routes = {{"/landing", {{"body", "x"}}}}});
    TestServer server({.routes = {{"/away", {{"redirect", other.url("/landing")}}}}});
    auto r = request(server.url("/away"));
    r.headers = {{"Authorization", "Bearer secret"}, {"X-Kept", "yes"}};
    ASSERT_TRUE(base::http::get_all(r));
    // The first server must see the header, otherwise its absence at the second would prove
    // nothing.
    EXPECT_EQ(server.requests().at(0)["headers"]["authorization"], "Bearer secret");
    auto landed = other.requests().at(0)["headers"];
    EXPECT_FALSE(landed.contains("authorization"));
    // Only the credentials are held back; other request headers travel along with the redirect.
    EXPECT_EQ(landed["x-kept"], "yes");
}

TEST_F(HttpClient, https_proxy_from_the_environment_is_used_unless_no_proxy_matches)
{
    TestServer proxy({.kind = ServerKind::Proxy});
    TestServer server({.routes = {{"/", {{"body", "through"}}}}});
    // The lower-case spelling wins over the upper-case one.
    setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
    // The upper-case variable points at port 1, where no proxy is expected, so the request can
    // succeed only if this one is chosen.
    setenv("https_proxy", proxy.base_url().c_str(), 1);

    auto via = base::http::get_all(request(server.url("/")));
    ASSERT_TRUE(via) << error_of(via);
    EXPECT_EQ(via->body, "through");
    auto tunnels = proxy.requests();
    ASSERT_EQ(tunnels.size(), 1u);
    // For an https URL the proxy is asked for a tunnel to host and port, and TLS then runs through
    // it to the server.
    EXPECT_EQ(tunnels[0]["method"], "CONNECT");
    EXPECT_EQ(tunnels[0]["target"], "127.0.0.1:" + std::to_string(server.port()));

    setenv("NO_PROXY", "localhost,127.0.0.1", 1);
    auto direct = base::http::get_all(request(server.url("/")));
    ASSERT_TRUE(direct) << error_of(direct);
    // Still one tunnel, so the second request went straight to the server because its address is
    // on the NO_PROXY list.
    EXPECT_EQ(proxy.requests().size(), 1u);

    // An explicit proxy is used for every host; none means none at all.
    auto r = request(server.url("/"));
    // NO_PROXY is still set and matches the host, so the count rising to 2 shows that an explicit
    // proxy ignores it.
    r.proxy = Proxy::Explicit;
    r.proxy_url = proxy.base_url();
    ASSERT_TRUE(base::http::get_all(r));
    EXPECT_EQ(proxy.requests().size(), 2u);

    // Removed first so that https_proxy would apply again. The count staying at 2 is then the work
    // of Proxy::None and not of the exception list.
    unsetenv("NO_PROXY");
    r.proxy = Proxy::None;
    ASSERT_TRUE(base::http::get_all(r));
    EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST_F(HttpClient, upper_case_http_proxy_and_all_proxy_are_honoured)
{
    TestServer proxy({.kind = ServerKind::Proxy});
    TestServer plain({.kind = ServerKind::Http, .routes = {{"/", {{"body", "plain"}}}}});
    TestServer server({.routes = {{"/", {{"body", "secure"}}}}});
    setenv("HTTP_PROXY", proxy.base_url().c_str(), 1);
    auto forwarded = base::http::get_all(request(plain.url("/")));
    ASSERT_TRUE(forwarded) << error_of(forwarded);
    EXPECT_EQ(forwarded->body, "plain");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // A plain http request is not tunnelled: the proxy receives the full URL as its target and
    // forwards the request.
    EXPECT_EQ(proxy.requests()[0]["target"], plain.url("/"));

    // HTTP_PROXY is for http URLs only; ALL_PROXY covers the rest.
    ASSERT_TRUE(base::http::get_all(request(server.url("/"))));
    // The https request succeeded without the proxy's log growing, so HTTP_PROXY did not apply to
    // it.
    EXPECT_EQ(proxy.requests().size(), 1u);
    setenv("ALL_PROXY", proxy.base_url().c_str(), 1);
    ASSERT_TRUE(base::http::get_all(request(server.url("/"))));
    EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST_F(HttpClient, an_invalid_explicit_proxy_is_an_error)
{
    auto r = request("https://127.0.0.1:1/");
    r.proxy = Proxy::Explicit;
    // The bracket of the IPv6 address is never closed. The proxy must be reported as invalid, not
    // silently skipped in favour of a direct connection.
    r.proxy_url = "http://[::1";
    auto response = base::http::get_all(r);
    ASSERT_FALSE(response);
    EXPECT_NE(response.error().message.find("invalid proxy URL"), std::string::npos);
}

TEST_F(HttpClient, a_large_body_arrives_in_order_in_chunks_after_one_head)
{
    // 8388625 bytes: too much for one piece, and the odd 17 bytes leave a short piece at the end
    // that must not get lost.
    constexpr std::size_t size = 8 * 1024 * 1024 + 17;
    TestServer server({.routes = {{"/big", {{"bodyBytes", size}}}}});
    std::vector<std::uint8_t> body;
    int heads = 0, chunks = 0;
    base::http::Handlers handlers{
        .on_head =
            [&](const base::http::ResponseHead& head) {
                // Still zero here, because the head has to come before the first piece. Callers
                // can therefore decide from the head what to do with the body.
                EXPECT_EQ(chunks, 0);
                EXPECT_EQ(head.header("Content-Length"), std::to_string(size));
                ++heads;
                return true;
            },
        .on_chunk =
            [&](std::span<const char> chunk) {
                ++chunks;
                body.insert(body.end(), chunk.begin(), chunk.end());
                return true;
            },
    };
    auto outcome = base::http::get(request(server.url("/big")), handlers);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->completed);
    EXPECT_EQ(heads, 1);
    EXPECT_GT(chunks, 1);
    // Compares the contents as well as the length, so pieces that were swapped or repeated would
    // show.
    EXPECT_TRUE(body == test_support::generated_body(size));
}

TEST_F(HttpClient, an_empty_body_still_delivers_the_head_once)
{
    TestServer server({.routes = {{"/none", {{"status", 204}}}, {"/empty", {{"body", ""}}}}});
    for (auto path : {"/none", "/empty"}) {
        int heads = 0, chunks = 0;
        // The comma expressions count the call and then return true, which lets the transfer go
        // on.
        auto outcome = base::http::get(
            request(server.url(path)),
            {.on_head = [&](const auto&) { return ++heads, true; }, .on_chunk = [&](auto) { return ++chunks, true; }});
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(heads, 1) << path;
        // With no bytes there is no call of on_chunk, not even with an empty span, so a caller
        // cannot rely on it to learn that the body has ended.
        EXPECT_EQ(chunks, 0) << path;
    }
}

TEST_F(HttpClient, a_body_cut_off_before_its_length_is_an_error)
{
    // Both bodies stop at 100000 of 1048576 bytes. The first falls short of its announced length;
    // the second announces none, so the cut must be noticed from the missing end of the body.
    TestServer server(
        {.routes = {{"/cut", {{"bodyBytes", 1 << 20}, {"cutAfter", 100000}}},
                    {"/cut-chunked", {{"bodyBytes", 1 << 20}, {"cutAfter", 100000}, {"noLength", true}}}}});
    for (auto path : {"/cut", "/cut-chunked"}) {
        auto response = base::http::get_all(request(server.url(path)));
        ASSERT_FALSE(response) << path;
        EXPECT_NE(response.error().message.find(server.url(path)), std::string::npos);
    }
}

TEST_F(HttpClient, returning_false_stops_the_transfer_without_an_error)
{
    TestServer server({.routes = {{"/big", {{"bodyBytes", 32 << 20}}}}});
    int chunks = 0;
    // Stopping at the head is a choice of the caller, not a failure: the result holds a value with
    // the head filled in and completed false, and on_chunk is not called.
    auto from_head = base::http::get(request(server.url("/big")), {.on_head = [](const auto&) { return false; },
                                                                   .on_chunk = [&](auto) { return ++chunks, true; }});
    ASSERT_TRUE(from_head) << from_head.error().message;
    EXPECT_FALSE(from_head->completed);
    EXPECT_EQ(from_head->head.status, 200);
    EXPECT_EQ(chunks, 0);

    // An empty on_head is allowed and means go on. The counter is still 0 from the first half, so
    // the pieces counted 1 and 2 continue and the third returns false.
    auto from_chunk = base::http::get(request(server.url("/big")),
                                      {.on_head = nullptr, .on_chunk = [&](auto) { return ++chunks < 3; }});
    ASSERT_TRUE(from_chunk) << from_chunk.error().message;
    EXPECT_FALSE(from_chunk->completed);
    EXPECT_EQ(chunks, 3);
}

TEST_F(HttpClient, a_timeout_bounds_a_server_that_never_answers)
{
    TestServer server({.routes = {{"/hang", {{"hang", true}}}}});
    auto r = request(server.url("/hang"));
    r.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto response = base::http::get_all(r);
    ASSERT_FALSE(response);
    // A loose limit for slow machines, yet well below the 30 s low-speed window, so it is the 300
    // ms time-out that ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HttpClient, a_peer_that_stalls_or_trickles_is_given_up_on_within_the_low_speed_window)
{
    EXPECT_EQ(request("https://127.0.0.1/").low_speed.bytes_per_second, 1024u) << "on by default";
    EXPECT_EQ(request("https://127.0.0.1/").low_speed.window, 30s);
    // Three ways to be slow: a head with no body after it, no answer at all, and a body that keeps
    // coming but below the required rate. The last would defeat a check that only looks for
    // silence.
    TestServer server({.routes = {{"/head-only", {{"bodyBytes", 100000}, {"stallAfter", 0}}},
                                  {"/never", {{"hang", true}}},
                                  {"/trickle", {{"bodyBytes", 100000}, {"trickle", 10}}}}});
    for (const char* path : {"/head-only", "/never", "/trickle"}) {
        SCOPED_TRACE(path);
        auto r = request(server.url(path));
        // No overall time-out is set, so nothing but this limit should end the transfer. The short
        // window keeps the case quick.
        r.low_speed = {.bytes_per_second = 1024, .window = 1s};
        const auto start = std::chrono::steady_clock::now();
        auto response = base::http::get_all(r);
        const auto spent = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(response);
        EXPECT_NE(response.error().message.find("too slow"), std::string::npos) << response.error().message;
        // The lower bound sits a little under the 1 s window to allow for timer rounding; it shows
        // that a peer is not dropped before its window has passed.
        EXPECT_GE(spent, 900ms);
        EXPECT_LT(spent, 8s);
    }
}

TEST_F(HttpClient, get_many_answers_every_request_in_order_as_get_would)
{
    TestServer server({.routes = {{"/a", {{"body", "first"}}},
                                  {"/b", {{"bodyBytes", 300000}}},
                                  {"/moved", {{"redirect", "/a"}}},
                                  {"/slow", {{"body", "late"}, {"trickle", 40}}}}});
    std::vector<Request> requests;
    // The slow route comes first, so results stored in the order of completion would land at the
    // wrong index.
    for (const char* path : {"/slow", "/a", "/b", "/missing", "/moved", "/b"})
        requests.push_back(request(server.url(path)));
    // Index 6 can never be sent. It must fail in its own slot without spoiling the six others.
    requests.push_back(request("ftp://127.0.0.1/x"));
    // Sized before the handlers are made, as they hold a reference to it and write to their own
    // index.
    std::vector<std::string> bodies(requests.size());
    std::vector<base::http::Handlers> handlers;
    for (std::size_t i = 0; i < requests.size(); ++i)
        handlers.push_back({.on_head = nullptr, .on_chunk = [&bodies, i](std::span<const char> chunk) {
                                bodies[i].append(chunk.data(), chunk.size());
                                // The second /b stops after its first piece.
                                return i != 5;
                            }});
    auto results = base::http::get_many(requests, handlers, 3);
    ASSERT_EQ(results.size(), requests.size());
    // Six entries for seven requests: the last has no response, and the loop below stops before
    // it. The 404 at index 3 counts as a result, not an error.
    const std::vector<long> statuses{200, 200, 200, 404, 200, 200};
    for (std::size_t i = 0; i + 1 < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message;
        EXPECT_EQ(results[i]->head.status, statuses[i]) << i;
    }
    EXPECT_EQ(bodies[0], "late");
    EXPECT_EQ(bodies[1], "first");
    EXPECT_EQ(bodies[2].size(), 300000u);
    // Index 2 asks for the same route as index 5 and arrives whole, so the stop below belongs to a
    // request and not to a URL.
    EXPECT_TRUE(results[2]->completed);
    EXPECT_EQ(bodies[4], "first") << "the redirect is followed";
    EXPECT_FALSE(results[5]->completed) << "a handler that says stop stops that one only";
    EXPECT_LT(bodies[5].size(), 300000u);
    ASSERT_FALSE(results[6]);
    EXPECT_NE(results[6].error().message.find("only http and https"), std::string::npos);
}

TEST_F(HttpClient, the_connect_limit_bounds_a_peer_that_accepts_and_never_speaks_tls)
{
    // The kernel completes the TCP handshake for a listening socket that never
    // accepts, so the TLS handshake is what waits: part of the connection phase.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, which lets the kernel pick a free one; getsockname below reads it back for
    // the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    auto r = request("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/feed");
    // The connection phase is limited even when the caller sets nothing, so a request without an
    // overall time-out cannot wait here for ever.
    EXPECT_EQ(r.connect_timeout, base::http::default_connect_timeout);  // with no overall time-out set
    EXPECT_FALSE(r.timeout.has_value());
    r.connect_timeout = 400ms;
    auto start = std::chrono::steady_clock::now();
    auto response = base::http::get_all(r);
    auto spent = std::chrono::steady_clock::now() - start;
    ::close(listener);
    ASSERT_FALSE(response);
    // Close to the full 400 ms must have passed. A quicker failure would mean the connection was
    // refused, and the limit would not have been tested.
    EXPECT_GE(spent, 350ms);
    EXPECT_LT(spent, 10s);
    EXPECT_NE(response.error().message.find("/feed"), std::string::npos) << response.error().message;
}

TEST_F(HttpClient, an_exception_in_a_handler_stops_the_transfer_and_becomes_the_error)
{
    TestServer server({.routes = {{"/big", {{"bodyBytes", 4 << 20}}}}});
    // `text` is the expected end of the message; the URL has to appear in the message as well.
    struct Row {
        const char* what;
        base::http::Handlers handlers;
        const char* text;
    };
    int chunks = 0;
    // One row for each kind of throw: memory exhaustion gets a fixed text, a standard exception
    // keeps its own words, and a thrown int carries no text, so a general one stands in.
    const Row rows[] = {
        {"bad_alloc while the body grows",
         {.on_head = nullptr,
          .on_chunk = [&](auto) -> bool {
              // The first piece is accepted, so the throw happens in the middle of a running
              // transfer.
              if (++chunks == 2)
                  throw std::bad_alloc();
              return true;
          }},
         "out of memory"},
        {"an error thrown at the head",
         {.on_head = [](const auto&) -> bool { throw std::runtime_error("no head wanted"); }, .on_chunk = nullptr},
         "no head wanted"},
        {"something that is not an exception class",
         {.on_head = nullptr, .on_chunk = [](auto) -> bool { throw 7; }},
         "unexpected failure while receiving the answer"},
    };
    // The exception must not leave get(): it arrives as an error value, just like a network
    // failure.
    for (const Row& row : rows) {
        auto outcome = base::http::get(request(server.url("/big")), row.handlers);
        ASSERT_FALSE(outcome) << row.what;
        EXPECT_TRUE(outcome.error().message.ends_with(row.text)) << row.what << ": " << outcome.error().message;
        EXPECT_NE(outcome.error().message.find(server.url("/big")), std::string::npos) << row.what;
    }
    // Only the first row counts pieces. Exactly 2 means the handler was not called again after it
    // threw.
    EXPECT_EQ(chunks, 2);
}

TEST_F(HttpClient, a_refused_connection_is_an_error_naming_the_url)
{
    auto response = base::http::get_all(request("https://127.0.0.1:1/feed"));
    ASSERT_FALSE(response);
    // The path is part of the expected text, so the message must carry the whole URL and not just
    // the host.
    EXPECT_NE(response.error().message.find("https://127.0.0.1:1/feed"), std::string::npos);
}

TEST_F(HttpClient, calls_from_several_threads_at_once_each_get_their_own_answer)
{
    TestServer server({.routes = {{"/a", {{"bodyBytes", 300000}}}, {"/b", {{"body", "b"}}}}});
    std::vector<std::jthread> threads;
    // Each thread writes only its own element and the vector is not resized while they run, so no
    // lock is needed.
    std::vector<std::string> bodies(6);
    for (std::size_t i = 0; i < bodies.size(); ++i)
        threads.emplace_back([&, i] {
            // Odd indexes ask for /b and even ones for /a, so an answer delivered to the wrong
            // thread has the wrong size, 1 instead of 300000 or the reverse.
            auto response = base::http::get_all(request(server.url(i % 2 ? "/b" : "/a")));
            // An error text takes the place of the body, so the size check fails and prints the
            // reason.
            bodies[i] = response ? response->body : response.error().message;
        });
    // Destroying the jthreads joins them, so all bodies are written before they are read below.
    threads.clear();
    for (std::size_t i = 0; i < bodies.size(); ++i)
        EXPECT_EQ(bodies[i].size(), i % 2 ? 1u : 300000u) << bodies[i].substr(0, 200);
}

TEST(HttpStatusText, codes_have_their_reason_phrases)
{
    // Codes without a phrase, even 0, still give the number and a fixed placeholder, so the text
    // is never empty.
    const std::pair<long, const char*> rows[] = {
        {200, "200 OK"},
        {204, "204 No Content"},
        {302, "302 Found"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {451, "451 Unavailable For Legal Reasons"},
        {511, "511 Network Authentication Required"},
        {306, "306 <unknown status code>"},  // reserved, never given a phrase
        {599, "599 <unknown status code>"},
        {0, "0 <unknown status code>"},
    };
    for (const auto& [code, text] : rows)
        EXPECT_EQ(base::http::status_text(code), text);
}

}  // namespace
