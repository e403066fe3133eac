// The window shell end to end: the probe application under a real X server
// with real WebKit, driven and observed from outside.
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

#include "tests/platform/run.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/paths.h"
#include "tests/support/test_servers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The program under test. The first argument it gets picks the scenario it plays, and the tests
// then judge its exit status and the lines it printed.
const std::string probe_path = test_support::paths::platform_probe;

using test_support::TempDir;

// What the probe's GTK and WebKit keep (web storage, recent files, shader
// caches) goes here, not into the home of whoever runs the tests.
const TempDir& scratch_home()
{
    // Built on the first call and kept until the test process ends, so the probe runs that don't
    // name directories of their own share it. A test that looks at what was left on disk has to
    // pass its own XDG directories.
    static TempDir home;
    return home;
}

// Builds the environment for a probe run. emplace leaves a key that is already present alone, so
// whatever the caller passes wins over the defaults added here. The tests that give their own XDG
// directories depend on that; assigning with [] instead would send them back to the shared scratch
// home.
probe::Env gui_env(probe::Env env = {})
{
    // Paints need no GPU: under Xvfb, WebKit's compositing mode may show nothing.
    env.emplace("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    // No accessibility bus to wait for in tests.
    env.emplace("NO_AT_BRIDGE", "1");
    const auto home = scratch_home().path();
    env.emplace("XDG_DATA_HOME", (home / "data").string());
    env.emplace("XDG_CACHE_HOME", (home / "cache").string());
    env.emplace("XDG_CONFIG_HOME", (home / "config").string());
    return env;
}

bool has_display()
{
    const char* display = std::getenv("DISPLAY");
    // A DISPLAY that is set but empty counts as no display.
    return display && *display;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so in a helper
// function it would leave only the helper and the test would go on. Use it directly in a test body
// or in SetUp.
#define REQUIRE_DISPLAY() \
    if (!has_display())   \
    GTEST_SKIP() << "needs an X server in DISPLAY (scripts/test-all.sh provides one)"

// Position of the first line starting with `prefix`, or npos.
std::size_t position(const std::string& out, const std::string& prefix)
{
    // The first line has no newline before it, so the search below could not find it. rfind with
    // position 0 tests only the very start of the text.
    if (out.rfind(prefix, 0) == 0)
        return 0;
    // Looking for the newline together with the prefix matches at line starts only. The 1 added
    // below steps over that newline: for "a\nbc" and the prefix "bc", find gives 1 and the result
    // is 2. Results are offsets into the same text, so comparing two of them compares the order in
    // which the lines were printed.
    auto at = out.find("\n" + prefix);
    return at == std::string::npos ? at : at + 1;
}

void write_file(const fs::path& path, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write)
{
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement. The file is therefore complete
    // before anybody reads it, and a script can be started: Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream(path) << text;
    fs::permissions(path, perms);
}

// A stand-in for a new AppImage: it only records how it was started.
fs::path recording_program(const fs::path& dir)
{
    auto script = dir / "Tallyvox.AppImage";
    // Brackets around each argument show where it begins and ends, so "two words" as one argument
    // prints as [two words] and not as [two] [words]. The working directory is printed as well,
    // because a relaunch has to keep it.
    write_file(
        script,
        "#!/bin/sh\nprintf 'relaunched'\nfor a in \"$@\"; do printf ' [%s]' \"$a\"; done\nprintf ' cwd=%s\\n' \"$PWD\"\n",
        fs::perms::owner_all);
    return script;
}

// The directory the probe runs from: as "APPDIR", it makes the probe's
// "APPIMAGE" trusted, as a mounted image's would be.
fs::path probe_dir()
{
    // Symbolic links are resolved, so the result names the directory the executable really lies
    // in.
    return fs::canonical(probe_path).parent_path();
}

}  // namespace

// ---- Start-up, run events, state ----

class Lifecycle : public ::testing::Test {
protected:
    // One probe run is shared by the tests of this fixture, since gtest calls this once before the
    // first of them. Without a display nothing is started and outcome_ keeps its default value. A
    // test that changed outcome_ would affect those after it.
    static void SetUpTestSuite()
    {
        if (has_display())
            outcome_ = probe::run(probe_path, {"lifecycle"}, gui_env());
    }
    // The skip happens here and not in SetUpTestSuite, so that each test is reported as skipped
    // and its body doesn't run against an empty outcome.
    void SetUp() override { REQUIRE_DISPLAY(); }
    static const std::string& out() { return outcome_.out; }
    static probe::Outcome outcome_;
};
// The definition that a static member without inline needs outside its class.
probe::Outcome Lifecycle::outcome_;

TEST_F(Lifecycle, hook_runs_once_on_the_main_thread_before_ready)
{
    // The full list is compared, so a hook that ran twice fails through the extra line even if
    // both lines looked right.
    EXPECT_EQ(probe::lines_starting(out(), "hook "), std::vector<std::string>{"hook main_thread=1 runs=1"});
    EXPECT_EQ(probe::lines_starting(out(), "event ready"), std::vector<std::string>{"event ready main_thread=1"});
    // A missing line has the position npos, the largest value, so a missing on_build line fails
    // this comparison. The hook and ready lines were pinned down just above.
    EXPECT_LT(position(out(), "on_build quillmoor.tallyvox"), position(out(), "hook "));
    EXPECT_LT(position(out(), "hook "), position(out(), "event ready"));
}

TEST_F(Lifecycle, exit_request_from_a_worker_gives_exit_requested_then_exit_and_becomes_the_status)
{
    // The worker's code 7 has to come through to the process status, and the exit-requested event
    // below has to carry the same number.
    EXPECT_EQ(outcome_.status, 7) << outcome_.out << outcome_.err;
    // The worker may not get to report before the process has ended.
    EXPECT_EQ(position(out(), "request_exit refused"), std::string::npos);
    const auto requested = position(out(), "event exit-requested 7 main_thread=1");
    const auto exit = position(out(), "event exit main_thread=1");
    // Without these two checks a missing exit line would go unnoticed in the comparison below, as
    // npos is greater than any real offset.
    ASSERT_NE(requested, std::string::npos) << out();
    ASSERT_NE(exit, std::string::npos) << out();
    EXPECT_LT(requested, exit);
    // With its trailing space the prefix matches "event exit main_thread=1" but not "event
    // exit-requested 7", so exactly one exit event is counted.
    EXPECT_EQ(probe::lines_starting(out(), "event exit ").size(), 1u);
}

TEST_F(Lifecycle, managed_state_is_found_by_type_and_the_first_value_stays)
{
    // A type that was not put in shows up as "none", and a service name that doesn't exist as
    // "missing": a failed lookup is an answer, not the end of the process.
    EXPECT_NE(position(out(), "state int=42 string=managed text double=none"), std::string::npos) << out();
    EXPECT_NE(position(out(), "service fixture=found dialog=found nosuch=missing"), std::string::npos) << out();
}

TEST_F(Lifecycle, local_content_scheme_serves_the_embedded_page)
{
    const std::string page = "<!doctype html><meta charset=utf8><title>loading</title><body>starting\u2026</body>";
    // A guard on the test's own constant. The size is in bytes, and the ellipsis is three of them
    // in UTF-8, so the 78 characters make the 80 that the "served" line must report.
    ASSERT_EQ(page.size(), 80u);
    EXPECT_NE(position(out(), "loaded tallyvox://localhost/"), std::string::npos) << out() << outcome_.err;
    EXPECT_NE(position(out(), "served 80 " + page), std::string::npos) << out();
    EXPECT_NE(position(out(), "title loading"), std::string::npos) << out();
    // What the page became after parsing, as opposed to the source above: the html and head
    // elements that the source leaves out are there, and the charset value is quoted.
    EXPECT_NE(
        position(
            out(),
            "html <html><head><meta charset=\"utf8\"><title>loading</title></head><body>starting\u2026</body></html>"),
        std::string::npos)
        << out();
}

TEST_F(Lifecycle, window_content_area_is_the_inner_size)
{
    // 820 wide and 640 high, not the reverse, and the window is no larger.
    EXPECT_NE(position(out(), "content 820x640 window 820x640"), std::string::npos) << out();
}

TEST_F(Lifecycle, windows_carry_the_app_id_as_class_and_the_default_icon)
{
    EXPECT_NE(position(out(), "wm_class quillmoor.tallyvox quillmoor.tallyvox"), std::string::npos) << out();
    EXPECT_NE(position(out(), "default icon 32x32 own icon none"), std::string::npos) << out();
}

TEST_F(Lifecycle, window_takes_over_the_prewarmed_web_view_and_labels_are_unique)
{
    EXPECT_NE(position(out(), "window reuses prewarmed view=yes"), std::string::npos) << out();
    // The message names the label, and the run goes on after it: the refused second window is an
    // error for its caller only.
    EXPECT_NE(position(out(), "second main: a window labelled \"main\" already exists"), std::string::npos) << out();
    // Built on the main thread for a caller on another one.
    EXPECT_NE(position(out(), "worker window: built"), std::string::npos) << out();
}

TEST(Startup, failing_hook_ends_the_process_with_101_and_no_ready)
{
    REQUIRE_DISPLAY();
    auto outcome = probe::run(probe_path, {"failing-hook"}, gui_env());
    // The hook's failure is reported on stderr and through the status, while stdout must hold no
    // event line of any kind.
    EXPECT_EQ(outcome.status, 101);
    EXPECT_NE(outcome.err.find("Failed to setup app: error encountered during setup hook: no server today\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_TRUE(probe::lines_starting(outcome.out, "event ").empty()) << outcome.out;
}

TEST(Startup, service_build_error_names_the_service)
{
    auto outcome = probe::run(probe_path, {"build-error"}, gui_env());
    EXPECT_EQ(outcome.status, 3);
    EXPECT_NE(outcome.out.find("build failed: fixture: settings rejected"), std::string::npos) << outcome.out;
    // The hook must not have run when a service could not be built. The search is over the whole
    // output, not only line starts.
    EXPECT_EQ(outcome.out.find("hook "), std::string::npos);
}

TEST(Startup, closing_the_last_window_ends_the_loop_with_status_0)
{
    REQUIRE_DISPLAY();
    auto outcome = probe::run(probe_path, {"close-window"}, gui_env());
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    // The prefix stops after the code 0, so this holds whatever the line says next. The code
    // matches the process status checked above.
    const auto requested = position(outcome.out, "event exit-requested 0");
    const auto exit = position(outcome.out, "event exit ");
    ASSERT_NE(requested, std::string::npos) << outcome.out;
    ASSERT_NE(exit, std::string::npos) << outcome.out;
    EXPECT_LT(requested, exit);
}

TEST(Startup, start_records_the_arguments_and_only_valid_text_in_appimage)
{
    // The environment given here does not go through gui_env. APPIMAGE holds the byte 0xff, which
    // is not valid UTF-8.
    auto outcome =
        probe::run(probe_path, {"start-args", "one", "two words", ""}, {{"APPIMAGE", std::string("/tmp/bad\xff")}});
    // The program path comes first, as argv[0]. The empty last argument must not get lost: it
    // shows as "arg " with nothing behind it.
    EXPECT_EQ(probe::lines_starting(outcome.out, "arg "),
              (std::vector<std::string>{"arg " + probe_path, "arg start-args", "arg one", "arg two words", "arg "}));
}

// ---- What windows load ----

// A TLS server on a free loopback port with a certificate nobody trusts.
class UntrustedTlsServer {
public:
    // Creates a key and certificate, picks a port, starts the server and waits for it. A step that
    // fails returns early and leaves server_ empty, which port() turns into 0, so the caller
    // checks one value and need not catch anything. The files stay in the given directory, which
    // must outlive the server.
    explicit UntrustedTlsServer(const fs::path& dir)
    {
        const auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
        const auto made = test_support::run(
            {.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
                      "-out", cert}});
        if (made.status != 0)
            return;
        // The number has to be known beforehand, because it goes into the -accept argument and
        // into the URL that the test loads.
        port_ = free_port();
        if (port_ == 0)
            return;
        try {
            // The child is built inside the optional, so its lifetime is that of this object. Its
            // output is discarded to keep it out of the test log.
            server_.emplace(test_support::ChildOptions{
                .argv = {"openssl", "s_server", "-quiet", "-www", "-key", key, "-cert", cert, "-accept",
                         "127.0.0.1:" + std::to_string(port_)},
                .in = test_support::Stream::inherit(),
                .out = test_support::Stream::null(),
                .err = test_support::Stream::null(),
                .stop_signal = SIGTERM,
            });
        } catch (const std::runtime_error&) {
            // openssl could not be started: server_ stays empty and port() gives 0. The wait below
            // would be pointless, a hundred attempts for nothing.
            return;
        }
        // Listening once a connection is accepted.
        for (int i = 0; i < 100 && !accepts(); ++i)
            std::this_thread::sleep_for(50ms);
    }
    // Connects anew on every call, so a server that did not come up within the wait above (100
    // tries 50 ms apart, about 5 seconds) or has died since gives 0 as well.
    std::uint16_t port() const { return server_ && accepts() ? port_ : 0; }

private:
    // Asks the kernel for an unused port: the zero-initialised address has port 0, which makes
    // bind choose one, and getsockname then reads the choice back. Returns 0 if either call fails.
    static std::uint16_t free_port()
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        std::uint16_t port = 0;
        // The order matters: until bind has succeeded there is no port for getsockname to report.
        // The number arrives in network byte order, hence ntohs.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        // The socket must be closed before openssl is started, since it is to listen on this very
        // port.
        close(fd);
        return port;
    }
    // True if something takes a TCP connection on port_. There is no TLS handshake: the connection
    // is closed at once, which is enough to know that the server listens.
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
    // Empty until the child process has been started; port() uses this to tell a server that was
    // started from one that was not.
    std::optional<test_support::Child> server_;
    std::uint16_t port_ = 0;
};

TEST(Loading, a_certificate_that_does_not_verify_ends_the_load)
{
    REQUIRE_DISPLAY();
    TempDir dir;
    // Declared after dir, so it is destroyed first: the server stops before its key and
    // certificate are deleted.
    UntrustedTlsServer server(dir.path());
    // A machine without a usable openssl skips the test instead of failing it.
    if (server.port() == 0)
        GTEST_SKIP() << "openssl s_server could not be started";
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto outcome = probe::run(probe_path, {"load", url}, gui_env());
    // Both lines are wanted: the TLS error itself, and the failure of the load for that exact
    // address.
    EXPECT_NE(position(outcome.out, "load tls-error"), std::string::npos) << outcome.out << outcome.err;
    EXPECT_NE(position(outcome.out, "load failed " + url), std::string::npos) << outcome.out;
    // The load must not be reported as finished after the error, for instance by carrying on past
    // the certificate.
    EXPECT_EQ(outcome.out.find("load finished https"), std::string::npos) << outcome.out;
}

TEST(Loading, local_content_answers_every_path_of_localhost_and_no_other_host)
{
    REQUIRE_DISPLAY();
    // Each row holds an address and the text expected for it. The first three expect two lines in
    // a row, the finished load and the 80 bytes of the embedded page, so unknown paths get that
    // page too. A bare "index.html" is taken as a path on localhost. The last row changes only the
    // host, and that load fails.
    const std::pair<const char*, const char*> rows[] = {
        {"tallyvox://localhost/no/such/page", "load finished tallyvox://localhost/no/such/page\nload served 80"},
        {"tallyvox://localhost/index", "load finished tallyvox://localhost/index\nload served 80"},
        {"index.html", "load finished tallyvox://localhost/index.html\nload served 80"},
        {"tallyvox://elsewhere/", "load failed tallyvox://elsewhere/"},
    };
    for (const auto& [url, expected] : rows) {
        // A fresh process for each row, so no load can be answered by what an earlier one left in
        // memory.
        auto outcome = probe::run(probe_path, {"load", url}, gui_env());
        // A plain find, because the expected text may run over two lines.
        EXPECT_NE(outcome.out.find(expected), std::string::npos) << url << "\n" << outcome.out << outcome.err;
    }
}

// ---- What the web context keeps between starts ----

// Every file below `dir`, as paths relative to it.
std::vector<std::string> files_below(const fs::path& dir)
{
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code passed in, a directory that doesn't exist gives the end iterator instead
    // of an exception. The loop is then skipped and the result is empty, which suits callers
    // asking about directories that may not have been created.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file())
            files.push_back(fs::relative(it->path(), dir).string());
    // Directory iteration has no fixed order; sorting makes the lists comparable and failure
    // messages steady.
    std::sort(files.begin(), files.end());
    return files;
}

// Another site's 401 in a frame of the page, or where a frame of it navigates,
// gets no login dialog over the window; the window's own origin still does.
TEST(Loading, only_the_windows_own_origin_gets_a_login_dialog)
{
    REQUIRE_DISPLAY();
    // Both servers use this same answer under /secret, so the rows below differ only in whose 401
    // it is.
    const nlohmann::json secret = {
        {"status", 401},
        {"headers",
         {{"WWW-Authenticate", "Basic realm=\"Tallyvox account: sign in again\""}, {"Content-Type", "text/html"}}},
        {"body", "<!doctype html><p>sign in</p>"}};
    test_support::TestServer other({.kind = test_support::ServerKind::Http, .routes = {{"/secret", secret}}});
    // A cancelled login ends the frame's load without a load event, so the
    // page says it is done a while after it started its frame.
    auto framed = [](const std::string& src) {
        // The title starts as "pending" and changes after 2000 ms, counted by the outer page's own
        // timer, whatever became of the frame. That leaves time for a login dialog to be asked
        // for.
        return nlohmann::json{{"headers", {{"Content-Type", "text/html"}}},
                              {"body", "<!doctype html><title>pending</title><iframe src=\"" + src +
                                           "\"></iframe><script>setTimeout(() => document.title = 'done: framed', "
                                           "2000);</script>"}};
    };
    // Must come after the other server, whose address goes into these pages. The paths without a
    // host, /secret and /hop, resolve to this server: /frame-own meets its own 401, while /hop is
    // a page of this server that then sends its frame to the other one.
    test_support::TestServer own(
        {.kind = test_support::ServerKind::Http,
         .routes = {{"/secret", secret},
                    {"/frame-other", framed(other.url("/secret"))},
                    {"/frame-own", framed("/secret")},
                    {"/frame-navigates", framed("/hop")},
                    {"/hop",
                     {{"headers", {{"Content-Type", "text/html"}}},
                      {"body", "<!doctype html><script>location.href = '" + other.url("/secret") + "';</script>"}}}}});
    // asked lists the login lines expected for the page, and an empty list means that no dialog
    // may be asked for. Host and port are both part of the line, which tells the two servers apart
    // although both are on 127.0.0.1.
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
        // Shows that the page ran to its end. Without this, an empty list of login lines could
        // also come from a page that did not load.
        EXPECT_EQ(probe::lines_starting(outcome.out, "title "), std::vector<std::string>{"title done: framed"})
            << outcome.out << outcome.err;
        EXPECT_EQ(probe::lines_starting(outcome.out, "login asked "), row.asked) << outcome.out;
    }
    // The other site was asked, and its answer came back without credentials.
    std::size_t asked_other = 0;
    // Without this count the two empty rows could pass because the frame did not get as far as the
    // other server. /frame-other and /frame-navigates each fetch its /secret once, which makes 2;
    // /frame-own stays on its own server.
    for (const auto& request : other.requests())
        if (request.at("path") == "/secret") {
            ++asked_other;
            // No authorization header means that no login was sent along with the request.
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
    // One server for both starts keeps the port, and with it the origin, the same. Registrations
    // belong to an origin, so a second server would make the second start pass without proving
    // anything.
    test_support::TestServer server({.kind = test_support::ServerKind::Http, .routes = routes});
    TempDir home;
    // Both starts get these same directories, so anything the first one had written would be there
    // for the second to find. They are also separate from the shared scratch home, as the check at
    // the end needs a place that only these two runs have used.
    const auto env = gui_env({{"XDG_DATA_HOME", (home.path() / "data").string()},
                              {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                              {"XDG_CONFIG_HOME", (home.path() / "config").string()}});

    // First start: the worker is installed and answers, so workers do work here.
    auto first = probe::run(probe_path, {"title", server.url("/register")}, env);
    // "from-worker" proves that the worker really answered. If workers were simply unavailable,
    // the second start would see no registration either and its result would mean nothing.
    EXPECT_EQ(probe::lines_starting(first.out, "title "),
              std::vector<std::string>{"title done: registered, /check from-worker"})
        << first.out << first.err;

    // Second start on the same origin: no registration, and the network answers.
    auto second = probe::run(probe_path, {"title", server.url("/look")}, env);
    // Two independent signs: the list of registrations is empty, and /check is answered by the
    // server again and not by a worker.
    EXPECT_EQ(probe::lines_starting(second.out, "title "),
              std::vector<std::string>{"title done: 0 registrations, /check from-network"})
        << second.out << second.err;
    // Counted over both starts. The one fetch allowed is the registration in the first.
    std::size_t worker_fetches = 0;
    for (const auto& request : server.requests())
        if (request.at("path") == "/sw.js")
            ++worker_fetches;
    EXPECT_EQ(worker_fetches, 1u) << "a kept registration would fetch its script again for an update check";

    // Nothing of the web content reached the disk: no cookies, storage, caches
    // or registrations. Only Mesa's shader cache and dconf's, which are none of it.
    std::vector<std::string> kept;
    // The three directories are walked in turn. A directory that wasn't created counts as empty,
    // and the directory's name goes in front of the file, so a failure message says where a stray
    // file lies.
    for (const char* dir : {"data", "config", "cache"})
        for (const auto& file : files_below(home.path() / dir))
            if (!file.starts_with("mesa_shader_cache") && !file.starts_with("dconf/"))
                kept.push_back(std::string(dir) + "/" + file);
    EXPECT_EQ(kept, std::vector<std::string>{});
}

// ---- The window policy in WebKit ----

// The probe's output cut into steps: each step's report line and the lines
// printed while it ran (browser launches, dialogs, downloads).
struct StepSeen {
    // What follows the step's name on its "step " line: address, title, number of windows and
    // dialog.
    std::string report;
    // Whole lines in the order they were printed, so comparing them checks the sequence of events
    // too.
    std::vector<std::string> lines;
};

// Goes through the output once. A step's report comes after the lines printed while it ran, so
// lines are collected first and handed over when the report arrives. For "browser U" followed by
// "step away R", the entry "away" gets the report "R" and the one line "browser U". Lines after
// the last report belong to no step and are dropped.
std::map<std::string, StepSeen> steps_of(const std::string& out)
{
    std::map<std::string, StepSeen> steps;
    StepSeen current;
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        // A last line without a newline still counts. start then becomes size() + 1, which ends
        // the loop.
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("step ")) {
            // "step " is five characters long, so the name starts at 5 and ends at the next space.
            // In "step away uri=u" that space is at 9: the name is the four characters from 5, and
            // the report starts at 10.
            current.report = line.substr(line.find(' ', 5) + 1);
            // exchange hands over what was collected and leaves an empty StepSeen behind, so the
            // next step doesn't inherit these lines. If a name came twice, the later step would
            // replace the earlier one, so step names have to be unique.
            steps[line.substr(5, line.find(' ', 5) - 5)] = std::exchange(current, {});
        } else if (line.starts_with("browser ") || line.starts_with("dialog ") || line.starts_with("question ") ||
                   line.starts_with("download ")) {
            // Only the four kinds of line above are kept. Other output of the probe is ignored and
            // can't upset the comparisons.
            current.lines.push_back(line);
        }
    }
    return steps;
}

std::string read_text(const fs::path& file)
{
    return test_support::read_file(file);
}

TEST(WindowPolicyInWebKit, links_new_windows_and_downloads_go_where_the_policy_says)
{
    // One step clicks through the X server: the pointer must be ours alone.
    probe::PrivateDisplay display;
    if (display.name().empty())
        GTEST_SKIP() << "Xvfb could not be started";
    TempDir dir;
    // Resolved once up front, because paths below it are compared as text with the paths the probe
    // reports.
    const auto home = fs::canonical(dir.path());
    const auto downloads = home / "downloads";
    fs::create_directories(downloads);
    // The desktop's own setting for the download directory, read from below XDG_CONFIG_HOME, which
    // is pointed here further down. The dialog is later expected to open in this folder.
    write_file(home / "config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
    // Put there beforehand so that saving existing.txt runs into a file and brings up the question
    // about replacing it.
    write_file(downloads / "existing.txt", "the user's own file\n");

    // Another origin: a second server, and a port where nothing listens.
    test_support::TestServer other(
        {.kind = test_support::ServerKind::Http,
         .routes = {{"/page", {{"headers", {{"Content-Type", "text/html"}}}, {"body", "<title>other</title>"}}},
                    {"/framed", {{"headers", {{"Content-Type", "text/html"}}}, {"body", "<title>framed</title>"}}},
                    {"/file.txt",
                     {{"headers", {{"Content-Type", "text/plain"}, {"Content-Disposition", "attachment"}}},
                      {"body", "foreign bytes\n"}}}}});
    std::uint16_t closed_port = 0;
    {
        // Started only to get a port number. The server is gone at the closing brace, so a
        // connection to that port fails afterwards.
        test_support::TestServer gone({.kind = test_support::ServerKind::Http});
        closed_port = gone.port();
    }
    const std::string away = other.url("/page");
    const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    // The start page. Each id is the handle by which a step below clicks its link. The links cover
    // the own origin, another origin, the local scheme, mail, file and data addresses, new windows
    // and downloads, and the frame at the end belongs to the other origin.
    const std::string page =
        "<!doctype html><title>start</title>"
        "<a id=same href=/second>same</a>"
        "<a id=away href='" +
        away +
        "'>away</a>"
        "<a id=closed href='" +
        closed +
        "'>closed</a>"
        "<a id=local href='tallyvox://localhost/'>local</a>"
        "<a id=mail href='mailto:someone@example.invalid'>mail</a>"
        "<a id=file href='file:///etc/hostname'>file</a>"
        "<a id=data href='data:text/html,<title>data</title>'>data</a>"
        "<a id=blank-away target=_blank href='" +
        away +
        "'>blank away</a>"
        "<a id=blank-same target=_blank href=/second>blank same</a>"
        "<a id=redirect href=/redirect-away>redirect</a>"
        "<a id=dl-same href=/file.txt>file</a>"
        "<a id=dl-existing href=/existing.txt>existing</a>"
        "<a id=dl-away href='" +
        other.url("/file.txt") +
        "' download>foreign file</a>"
        "<a id=dl-redirected href=/redirect-file download>file that comes from elsewhere</a>"
        "<button id=open style='position:fixed;left:0;top:0;width:120px;height:60px;margin:0'"
        " onclick=\"window.open('" +
        other.url("/opened") +
        "')\">open</button>"
        "<a id=dl-data href='data:text/plain,made%20up' download=made-up.txt>data file</a>"
        "<iframe src='" +
        other.url("/framed") + "'></iframe>";
    // The attachment header makes the response a download even when it is reached through an
    // ordinary link.
    const auto attachment = [](const char* body) {
        return nlohmann::json{{"headers", {{"Content-Type", "text/plain"}, {"Content-Disposition", "attachment"}}},
                              {"body", body}};
    };
    // The file names are also those of the other server or of the download folder, but the bodies
    // differ, so the contents later tell where a saved file came from.
    test_support::TestServer own(
        {.kind = test_support::ServerKind::Http,
         .routes = {{"/", {{"headers", {{"Content-Type", "text/html"}}}, {"body", page}}},
                    {"/second", {{"headers", {{"Content-Type", "text/html"}}}, {"body", "<title>second</title>"}}},
                    {"/redirect-away", {{"redirect", away}}},
                    {"/redirect-file", {{"redirect", other.url("/file.txt")}}},
                    {"/file.txt", attachment("the server's bytes\n")},
                    {"/existing.txt", attachment("the server's other bytes\n")}}});
    const std::string start = own.url("/");

    auto click = [](const char* id) { return std::string("document.getElementById('") + id + "').click()"; };
    nlohmann::json steps = nlohmann::json::array();
    // Appends a step. dialog says how to answer the dialogs the step brings up, in order:
    // "save,keep" saves in the file dialog and then keeps the existing file when asked. The steps
    // that should bring up none leave it empty, apart from a few downloads that carry "save"
    // although no dialog is expected.
    auto add = [&](const char* name, std::string script, const char* dialog = "") {
        steps.push_back({{"name", name}, {"script", script}, {"dialog", dialog}});
    };
    add("same", click("same"));
    add("away", click("away"));
    add("closed", click("closed"));
    add("local", click("local"));
    add("mail", click("mail"));
    add("file", click("file"));
    add("data", click("data"));
    // Not a script but a pointer position: the button is fixed at 0,0 and measures 120 by 60, so
    // 60,30 is its centre. Moving or resizing the button in the page means changing these numbers.
    add("open-away", "xclick 60,30");
    add("blank-away", click("blank-away"));
    add("blank-same", click("blank-same"));
    add("redirect", click("redirect"));
    add("dl-same", click("dl-same"), "save");
    // The order of these two is needed: keeping comes first, replacing second. The content check
    // at the end expects the server's bytes, which only the second step writes.
    add("dl-existing-keep", click("dl-existing"), "save,keep");
    add("dl-existing-replace", click("dl-existing"), "save,replace");
    add("dl-away", click("dl-away"), "save");
    add("dl-redirected", click("dl-redirected"), "save");
    add("dl-data", click("dl-data"), "save");
    // Adds a frame with the given address to the page, so the download starts in the frame and not
    // in the page itself.
    auto frame = [](const std::string& src) {
        return "const f = document.createElement('iframe'); f.src = '" + src + "'; document.body.append(f)";
    };
    add("dl-frame-away", frame(other.url("/file.txt")), "save");
    // The page makes up the file itself, so no server is involved. The link gets its blob address
    // only at the moment of the click.
    add("dl-blob",
        "const a = document.createElement('a'); a.download = 'made.txt';"
        "a.href = URL.createObjectURL(new Blob(['made by the page\\n'])); document.body.append(a); a.click()",
        "save");

    // All 19 steps run in one process, hence the 90 seconds allowed. The display passed in is the
    // private one and takes precedence over an inherited DISPLAY.
    auto outcome = probe::run(probe_path, {"policy", start},
                              gui_env({{"DISPLAY", display.name()},
                                       {"PROBE_STEPS", steps.dump()},
                                       {"XDG_CONFIG_HOME", (home / "config").string()},
                                       {"XDG_DATA_HOME", (home / "data").string()},
                                       {"XDG_CACHE_HOME", (home / "cache").string()}}),
                              std::chrono::seconds(90));
    // If the run broke off, the rows below would fail one after another, so this stops here and
    // shows the output.
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const auto seen = steps_of(outcome.out);
    // The report of a step that left the window alone: the start page, one window, no dialog. The
    // rows after "same" and "local", which do move the window, count on each step beginning from
    // the start page again.
    const std::string stays = "uri=" + start + " title=start windows=1 dialog=none";

    // Navigation: one row per link, with what the window shows afterwards and
    // what was handed to the browser.
    struct Row {
        // step is the key into the parsed steps, report the expected state of the window, lines
        // what must have been printed meanwhile. An empty lines means that nothing may have been
        // launched, asked or downloaded.
        const char* step;
        std::string report;
        std::vector<std::string> lines;
    };
    // The part that every save dialog line shares: the folder from user-dirs.dirs, and that the
    // dialog asks before overwriting.
    const std::string dialog_line = " folder=" + downloads.string() + " confirms-overwrite=yes";
    const Row rows[] = {
        {"same", "uri=" + own.url("/second") + " title=second windows=1 dialog=none", {}},
        {"away", stays, {"browser " + away}},
        {"closed", stays, {"browser " + closed}},  // fails before any response: still the browser's
        {"local", "uri=tallyvox://localhost/ title=loading windows=1 dialog=none", {}},
        {"mail", stays, {}},
        {"file", stays, {}},
        {"data", stays, {}},
        {"open-away", stays, {"browser " + other.url("/opened")}},
        {"blank-away", stays, {"browser " + away}},
        {"blank-same", stays, {}},
        {"redirect", stays, {"browser " + away}},  // judged where the document comes from
        {"dl-same",
         stays,
         {"download started " + own.url("/file.txt"), "dialog title=Save download name=file.txt" + dialog_line,
          "download ended file://" + (downloads / "file.txt").string()}},
        {"dl-existing-keep",
         stays,
         {"download started " + own.url("/existing.txt"), "dialog title=Save download name=existing.txt" + dialog_line,
          "question A file named “existing.txt” already exists.  Do you want to replace it?", "download cancelled",
          "download ended (nowhere)"}},
        {"dl-existing-replace",
         stays,
         {"download started " + own.url("/existing.txt"), "dialog title=Save download name=existing.txt" + dialog_line,
          "question A file named “existing.txt” already exists.  Do you want to replace it?",
          "download ended file://" + (downloads / "existing.txt").string()}},
        // A download attribute counts for the page's own origin only: this link
        // is a navigation to another origin, which goes to the browser.
        {"dl-away", stays, {"browser " + other.url("/file.txt")}},
        // Started on the own origin, redirected to another one: WebKit drops the
        // download there, and the navigation to the other origin goes to the browser.
        {"dl-redirected",
         stays,
         {"download started " + own.url("/redirect-file"), "download failed Load request cancelled",
          "download ended (nowhere)", "browser " + other.url("/file.txt")}},
        // A link to a data: address is refused before anything starts.
        {"dl-data", stays, {}},
        // A download that a sub-frame of another origin starts.
        {"dl-frame-away",
         stays,
         {"download started " + other.url("/file.txt"), "download cancelled", "download ended (nowhere)"}},

        {"dl-blob", stays, {}},  // checked below: the blob's URL is new every time
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        // Has to be an ASSERT: at() on the next line throws for a step that isn't there.
        ASSERT_TRUE(seen.contains(row.step)) << outcome.out << outcome.err;
        const auto& step = seen.at(row.step);
        EXPECT_EQ(step.report, row.report);
        // The report of dl-blob is still compared above; only its lines are left for the checks
        // after the loop.
        if (std::string(row.step) != "dl-blob") {
            EXPECT_EQ(step.lines, row.lines);
        }
    }
    const auto& blob = seen.at("dl-blob").lines;
    // Needed before the three elements are indexed.
    ASSERT_EQ(blob.size(), 3u) << outcome.out;
    // Only the start can be compared: a blob address is "blob:", the origin, and then an
    // identifier that differs from run to run.
    EXPECT_TRUE(blob[0].starts_with("download started blob:" + own.url("/"))) << blob[0];
    EXPECT_EQ(blob[1], "dialog title=Save download name=made.txt" + dialog_line);
    EXPECT_EQ(blob[2], "download ended file://" + (downloads / "made.txt").string());

    // The files: saved where the dialog said, kept when the user said so, and
    // nothing from another origin or a data URL.
    EXPECT_EQ(read_text(downloads / "file.txt"), "the server's bytes\n");
    // The file began with the user's text. The bytes found here show that the second answer, to
    // replace, took effect.
    EXPECT_EQ(read_text(downloads / "existing.txt"), "the server's other bytes\n");  // after "Replace"
    EXPECT_EQ(read_text(downloads / "made.txt"), "made by the page\n");
    // The exact list of the folder is checked, so a file too many fails: made-up.txt would mean
    // that the data link was saved. A file.txt from the other server would not show here, as the
    // name is the same, but its contents would have failed the check above.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"existing.txt", "file.txt", "made.txt"}));
    // The sub-frame of another origin loaded inside the page, as the page's own business.
    bool framed = false;
    // The frame's request reached the other server, so the rule that sends other origins to the
    // browser leaves sub-frames alone. The check below is the other half: the frame's address was
    // not handed to the browser too.
    for (const auto& request : other.requests())
        framed = framed || request.at("path") == "/framed";
    EXPECT_TRUE(framed);
    EXPECT_EQ(outcome.out.find("browser " + other.url("/framed")), std::string::npos);
}

// The launcher the window shell ships with: GIO's default handler for http,
// here a desktop entry of the test's own that records what it was given.
TEST(WindowPolicyInWebKit, a_link_elsewhere_reaches_the_desktops_default_browser)
{
    REQUIRE_DISPLAY();
    TempDir dir;
    const auto home = fs::canonical(dir.path());
    const auto record = home / "browser.log";
    // Stands in for the browser. It appends each argument as a line of its own, so a second start
    // or an extra argument would show in the log.
    write_file(home / "recorder.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n",
               fs::perms::owner_all);
    // Desktop entries are looked up in "applications" below XDG_DATA_HOME, which is pointed here
    // for the probe. %u is replaced by the one address to open.
    write_file(home / "data/applications/tvx-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (home / "recorder.sh").string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    // Makes the entry above the default handler for both schemes. The name must be the file name
    // of the desktop entry, or the handler is not found.
    write_file(home / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=tvx-recorder.desktop\n"
               "x-scheme-handler/https=tvx-recorder.desktop\n");

    test_support::TestServer other(
        {.kind = test_support::ServerKind::Http, .routes = {{"/page", {{"body", "<title>other</title>"}}}}});
    // The query is there to show that the address arrives complete and not cut off at the path.
    const std::string away = other.url("/page?from=tallyvox");
    test_support::TestServer own(
        {.kind = test_support::ServerKind::Http,
         .routes = {{"/",
                     {{"headers", {{"Content-Type", "text/html"}}},
                      {"body", "<!doctype html><title>start</title><a id=away href='" + away + "'>away</a>"}}}}});
    const nlohmann::json steps = {{{"name", "away"}, {"script", "document.getElementById('away').click()"}}};
    auto outcome = probe::run(probe_path, {"policy", own.url("/")},
                              gui_env({{"PROBE_STEPS", steps.dump()},
                                       {"PROBE_DEFAULT_BROWSER", "1"},
                                       {"XDG_CONFIG_HOME", (home / "config").string()},
                                       {"XDG_DATA_HOME", (home / "data").string()},
                                       {"XDG_CACHE_HOME", (home / "cache").string()}}));
    ASSERT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(steps_of(outcome.out).at("away").report, "uri=" + own.url("/") + " title=start windows=1 dialog=none");
    // The desktop starts the browser on its own time.
    for (int i = 0; i < 50 && read_text(record).empty(); ++i)
        std::this_thread::sleep_for(100ms);
    // The loop above polls every 100 ms and gives up after 50 tries, about 5 seconds, so a browser
    // that did not start fails here. Equality also means one address, given once.
    EXPECT_EQ(read_text(record), away + "\n");
    // The other site was asked by the browser alone: the window never loaded it.
    for (const auto& request : other.requests())
        ADD_FAILURE() << "the window requested " << request.dump();
}

// ---- The dialog service, answered through the X server ----

struct DialogCase {
    // Passed to the probe to say how the dialog is to be answered, and used as the test's name.
    const char* how;
    // The text expected after "answer ".
    const char* answer;
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it a failure
// would show the struct's raw bytes.
void PrintTo(const DialogCase& c, std::ostream* os)
{
    *os << c.how;
}

// Adds nothing to the base class: the name is needed for TEST_P and for the instantiation below to
// refer to.
class Dialog : public ::testing::TestWithParam<DialogCase> {};

TEST_P(Dialog, is_answered_as_a_person_would)
{
    // Keyboard focus and the pointer belong to the display: a server of our own
    // keeps tests running in parallel from typing into our dialog.
    probe::PrivateDisplay display;
    if (display.name().empty())
        GTEST_SKIP() << "Xvfb could not be started";
    // The display given here replaces the inherited one, so the probe's windows open on the
    // private server.
    auto outcome = probe::run(probe_path, {"dialog", GetParam().how}, gui_env({{"DISPLAY", display.name()}}));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    // The backslashes are doubled on purpose: the probe prints a line break in the text as a
    // backslash and an n, which keeps the whole dialog on one line of output. The buttons are
    // listed with the cancel button first.
    EXPECT_NE(position(outcome.out,
                       "dialog title=Probe question type=info parent=none "
                       "text=Shall we?\\n\\nSecond line. buttons=Later,Update"),
              std::string::npos)
        << outcome.out;
    // The list has one entry, so a dialog that answered twice would fail.
    EXPECT_EQ(probe::lines_starting(outcome.out, "answer "),
              std::vector<std::string>{std::string("answer ") + GetParam().answer})
        << outcome.out << outcome.err;
}

// Only the default button gives true; the cancel button, the Escape key and closing the window all
// count as a no.
INSTANTIATE_TEST_SUITE_P(Answers, Dialog,
                         ::testing::Values(DialogCase{"return", "true"},        // the affirmative button is the default
                                           DialogCase{"click-later", "false"},  // the cancel button
                                           DialogCase{"escape", "false"},
                                           DialogCase{"wm-delete", "false"}),  // closed by the window manager
                         [](const auto& info) {
                             // gtest allows only letters, digits and underscores in a test name,
                             // so "click-later" becomes "click_later".
                             std::string name = info.param.how;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

struct FileCase {
    // Names both the kind of dialog and the way it is answered, and goes to the probe as it is.
    const char* how;
    // Written as JSON: a path stands in quotes, and a dialog left without a choice gives a bare
    // null.
    const char* answer;  // "{D}" is the test's directory
};

void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.how;
}

class FileDialog : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileDialog, answers_with_the_chosen_path_or_null)
{
    probe::PrivateDisplay display;
    if (display.name().empty())
        GTEST_SKIP() << "Xvfb could not be started";
    TempDir dir;
    // The answer is compared as text, so the directory is resolved first in case the temporary
    // path contains a symbolic link.
    const auto root = fs::canonical(dir.path());
    // Gives the open dialog a file to choose; the row "open-return" expects this name back.
    write_file(root / "existing.txt", "text");
    auto outcome = probe::run(probe_path, {"file-dialog", GetParam().how},
                              gui_env({{"DISPLAY", display.name()}, {"PROBE_DIR", root.string()}}));
    std::string expected = GetParam().answer;
    // Puts the real directory in place of the three characters "{D}". With the root /tmp/x,
    // "{D}/report.txt" becomes /tmp/x/report.txt. "null" has no placeholder and stays as it is.
    if (auto at = expected.find("{D}"); at != std::string::npos)
        expected.replace(at, 3, root.string());
    // Compared before the status, so a wrong answer is shown together with the output that
    // explains it.
    EXPECT_EQ(probe::lines_starting(outcome.out, "file answer "), std::vector<std::string>{"file answer " + expected})
        << outcome.out << outcome.err;
    EXPECT_EQ(outcome.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Choices, FileDialog,
                         ::testing::Values(FileCase{"save-return", "\"{D}/report.txt\""},
                                           FileCase{"open-return", "\"{D}/existing.txt\""},
                                           FileCase{"open-escape", "null"}),
                         [](const auto& info) {
                             std::string name = info.param.how;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// ---- Restart ----

TEST(Restart, relaunches_the_appimage_with_the_same_arguments_after_exit_and_ends_with_0)
{
    REQUIRE_DISPLAY();
    TempDir dir;
    auto program = recording_program(dir.path());
    // APPDIR has to name the directory the probe runs from. Otherwise APPIMAGE is ignored and the
    // recording script would not be the program that gets started again.
    auto outcome = probe::run(probe_path, {"restart", "one", "two words"},
                              gui_env({{"APPIMAGE", program.string()}, {"APPDIR", probe_dir().string()}}));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    // The code in the event is not the one the process ends with: a restart is announced with this
    // number, while the status above is 0.
    const auto requested = position(outcome.out, "event exit-requested 2147483647");
    const auto exit = position(outcome.out, "event exit ");
    // The script's output lands in the same captured text as the probe's, which is what makes the
    // order comparable. The arguments must come back with their boundaries, and the working
    // directory must be the one this test runs in.
    const auto relaunched =
        position(outcome.out, "relaunched [restart] [one] [two words] cwd=" + fs::current_path().string());
    // All three must be there before the comparisons, because a missing line has the largest
    // position and could pass as the later one.
    ASSERT_NE(requested, std::string::npos) << outcome.out;
    ASSERT_NE(exit, std::string::npos) << outcome.out;
    ASSERT_NE(relaunched, std::string::npos) << outcome.out;
    EXPECT_LT(requested, exit);
    // The new instance may only start once the exit event has been handled, so the old one has
    // finished its work by then.
    EXPECT_LT(exit, relaunched);
    // A restart request must not come back to its caller.
    EXPECT_EQ(outcome.out.find("restart returned"), std::string::npos);
}

TEST(Restart, from_a_thread_after_the_loop_ended_relaunches_once_the_exit_event_has_stopped_the_server)
{
    REQUIRE_DISPLAY();
    TempDir dir;
    // The link between the two programs: the probe is given this path in its environment, and the
    // script reads the old server's process number from it.
    const auto pid_file = dir.path() / "server.pid";
    // The new instance looks at once whether the old server still runs.
    auto script = dir.path() / "Tallyvox.AppImage";
    // A process that was killed but not yet waited for still has an entry in /proc, with the state
    // Z. The script counts such a zombie as gone; checking only that the entry exists could report
    // a dead server as running.
    write_file(
        script,
        "#!/bin/sh\npid=$(cat '" + pid_file.string() +
            "')\n"
            "if [ -e /proc/$pid ] && ! grep -q '^State:.*Z' /proc/$pid/status 2>/dev/null; then\n"
            "  echo 'relaunched with the old server running'\nelse\n  echo 'relaunched after the old server'\nfi\n",
        fs::perms::owner_all);
    auto outcome = probe::run(probe_path, {"restart-late"},
                              gui_env({{"APPIMAGE", script.string()},
                                       {"APPDIR", probe_dir().string()},
                                       {"PROBE_SERVER_PID_FILE", pid_file.string()}}));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const auto requested = position(outcome.out, "restart requested yes");
    const auto killed = position(outcome.out, "stand-in server killed");
    const auto relaunched = position(outcome.out, "relaunched after the old server");
    ASSERT_NE(requested, std::string::npos) << outcome.out;
    ASSERT_NE(killed, std::string::npos) << outcome.out;
    ASSERT_NE(relaunched, std::string::npos) << outcome.out;
    // The chain under test: the restart is asked for, then the server is stopped, and only then
    // does the new instance start.
    EXPECT_LT(requested, killed);
    EXPECT_LT(killed, relaunched);
    // The script prints one of two sentences, and this is the wrong one.
    EXPECT_EQ(outcome.out.find("with the old server running"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("restart returned"), std::string::npos) << outcome.out;
    // One new instance, however the two threads met at the end.
    EXPECT_EQ(outcome.out.find("relaunched", relaunched + 1), std::string::npos) << outcome.out;
}

TEST(Restart, asked_for_while_the_main_thread_is_about_to_end_with_the_loops_status_still_relaunches)
{
    REQUIRE_DISPLAY();
    TempDir dir;
    auto script = dir.path() / "Tallyvox.AppImage";
    // Arguments and directory don't matter here, only whether and how often the script is started,
    // so it prints a single word.
    write_file(script, "#!/bin/sh\necho relaunched\n", fs::perms::owner_all);
    auto outcome = probe::run(probe_path, {"restart-at-end"},
                              gui_env({{"APPIMAGE", script.string()}, {"APPDIR", probe_dir().string()}}));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    // Marks the moment when the main thread was already on its way out. The relaunch has to come
    // after it, or the case this test is about did not happen.
    const auto about_to_end = position(outcome.out, "main thread about to end");
    ASSERT_NE(about_to_end, std::string::npos) << outcome.out;
    // Relaunched by whichever thread ended the process: the restarting one,
    // or the main thread, which saw the restart asked for in time.
    const auto relaunched = position(outcome.out, "relaunched");
    ASSERT_NE(relaunched, std::string::npos) << outcome.out;
    EXPECT_LT(about_to_end, relaunched);
    // A "no" would mean the request was turned down because the loop had already ended.
    EXPECT_EQ(outcome.out.find("restart requested no"), std::string::npos) << outcome.out;
    // Two threads may both be trying to end the process here, so the number of new instances is
    // checked as well as their presence.
    EXPECT_EQ(outcome.out.find("relaunched", relaunched + 1), std::string::npos) << "one new instance";
    EXPECT_EQ(outcome.out.find("restart returned"), std::string::npos) << outcome.out;
}

TEST(Restart, a_missing_installation_still_ends_with_0)
{
    REQUIRE_DISPLAY();
    TempDir dir;
    // APPDIR is right, so the path in APPIMAGE is accepted as the installation although no file
    // exists there. The relaunch then has nothing to start, and the old process must still end
    // with 0 as if it had gone well.
    auto outcome =
        probe::run(probe_path, {"restart"},
                   gui_env({{"APPIMAGE", (dir.path() / "gone").string()}, {"APPDIR", probe_dir().string()}}));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out.find("relaunched"), std::string::npos);
}

// ---- Resource and data directories, from copied executables ----

struct LayoutCase {
    // Becomes the test's name, so it may hold only letters, digits and underscores, and has to be
    // unique.
    const char* name;
    const char* exe;                    // where the probe is copied, below the temp dir
    std::vector<const char*> dirs;      // made below the temp dir
    std::vector<const char*> markers;   // build markers made below the temp dir
    // No value differs from an empty string: the empty optional is passed on as it is to the
    // environment.
    std::optional<std::string> appdir;  // "APPDIR"
    std::string expected;               // "{T}" is the (canonical) temp dir
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, resource_dir_follows_the_layout)
{
    REQUIRE_DISPLAY();
    const auto& c = GetParam();
    TempDir dir;
    const auto root = fs::canonical(dir.path());
    for (auto d : c.dirs)
        fs::create_directories(root / d);
    for (auto m : c.markers)
        write_file(root / m, "");
    // The answer depends on where the executable lies, so each case runs a copy from its own place
    // and not the built probe.
    const auto exe = root / c.exe;
    // copy_file doesn't create missing directories, so the parent comes first.
    fs::create_directories(exe.parent_path());
    fs::copy_file(probe_path, exe);
    // The copy must be executable for the run below.
    fs::permissions(exe, fs::perms::owner_all);

    probe::Env env = gui_env({{"APPDIR", c.appdir}});
    auto outcome = probe::run(exe.string(), {"paths"}, env);
    std::string expected = c.expected;
    // Cases that expect a fixed path, such as /usr/lib/Tallyvox, have no placeholder and are
    // compared unchanged.
    if (auto at = expected.find("{T}"); at != std::string::npos)
        expected.replace(at, 3, root.string());
    EXPECT_EQ(probe::lines_starting(outcome.out, "resource_dir "), std::vector<std::string>{"resource_dir " + expected})
        << outcome.out << outcome.err;
}

// The rows pin down the order of the rules. A marked build directory gives itself. Next comes
// lib/Tallyvox beside the executable's directory, if it exists: {T}/usr/bin/app finds
// {T}/usr/lib/Tallyvox, even with APPDIR set. Then comes usr/lib/Tallyvox below APPDIR, which need
// not exist, and last the fixed /usr/lib/Tallyvox. An APPDIR that isn't valid text is passed over.
INSTANTIATE_TEST_SUITE_P(
    Rules, Layout,
    ::testing::Values(
        // The executable's directory directly inside "target", or one level
        // deeper, and holding the marker: the development build's directory.
        LayoutCase{
            "dev_profile_dir", "target/debug/app", {}, {"target/debug/.tallyvox-build-lock"}, {}, "{T}/target/debug"},
        LayoutCase{"dev_triple_profile_dir",
                   "target/x86_64-unknown-linux-gnu/debug/app",
                   {},
                   {"target/x86_64-unknown-linux-gnu/debug/.tallyvox-build-lock"},
                   {},
                   "{T}/target/x86_64-unknown-linux-gnu/debug"},
        LayoutCase{"dev_one_level_deeper",
                   "target/debug/deps/app",
                   {},
                   {"target/debug/deps/.tallyvox-build-lock"},
                   {},
                   "{T}/target/debug/deps"},
        // An executable in "target" itself is not in a build output directory.
        LayoutCase{"directly_in_target_is_not_dev",
                   "target/app",
                   {},
                   {"target/.tallyvox-build-lock"},
                   {},
                   "/usr/lib/Tallyvox"},
        // Without the marker, "target" is just a directory name.
        LayoutCase{
            "target_without_marker", "target/debug/app", {"target/lib/Tallyvox"}, {}, {}, "{T}/target/lib/Tallyvox"},
        LayoutCase{"profile_dir_without_marker", "target/debug/app", {}, {}, {}, "/usr/lib/Tallyvox"},
        LayoutCase{"triple_profile_dir_without_marker",
                   "target/x86_64-unknown-linux-gnu/debug/app",
                   {},
                   {},
                   {},
                   "/usr/lib/Tallyvox"},
        LayoutCase{"in_target_without_marker", "target/app", {}, {}, {}, "/usr/lib/Tallyvox"},
        LayoutCase{"one_level_deeper_without_marker", "target/debug/deps/app", {}, {}, {}, "/usr/lib/Tallyvox"},
        LayoutCase{"installed", "usr/bin/app", {"usr/lib/Tallyvox"}, {}, {}, "{T}/usr/lib/Tallyvox"},
        LayoutCase{
            "installed_beats_appdir", "usr/bin/app", {"usr/lib/Tallyvox"}, {}, "/somewhere", "{T}/usr/lib/Tallyvox"},
        LayoutCase{"appdir", "opt/app", {}, {}, "/mnt/appimage", "/mnt/appimage/usr/lib/Tallyvox"},
        LayoutCase{"appdir_not_text", "opt/app", {}, {}, std::string("/mnt/\xff"), "/usr/lib/Tallyvox"},
        LayoutCase{"fallback", "opt/app", {}, {}, {}, "/usr/lib/Tallyvox"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Layout, installed_directory_is_made_canonical)
{
    REQUIRE_DISPLAY();
    TempDir dir;
    const auto root = fs::canonical(dir.path());
    fs::create_directories(root / "real/Tallyvox");
    fs::create_directories(root / "usr/lib");
    // The directory beside the executable is a link here. The answer must be the place it points
    // to, so the link's own path would fail the comparison below.
    fs::create_directory_symlink(root / "real/Tallyvox", root / "usr/lib/Tallyvox");
    fs::create_directories(root / "usr/bin");
    fs::copy_file(probe_path, root / "usr/bin/app");
    fs::permissions(root / "usr/bin/app", fs::perms::owner_all);
    auto outcome = probe::run((root / "usr/bin/app").string(), {"paths"}, gui_env());
    EXPECT_EQ(probe::lines_starting(outcome.out, "resource_dir "),
              std::vector<std::string>{"resource_dir " + (root / "real/Tallyvox").string()})
        << outcome.out;
}

TEST(Layout, started_through_a_symlink_the_real_executable_decides)
{
    REQUIRE_DISPLAY();
    TempDir dir;
    const auto root = fs::canonical(dir.path());
    fs::create_directories(root / "target/debug");
    write_file(root / "target/debug/.tallyvox-build-lock", "");
    fs::copy_file(probe_path, root / "target/debug/app");
    fs::permissions(root / "target/debug/app", fs::perms::owner_all);
    fs::create_directories(root / "bin");
    // The link lies in a directory with no marker and no lib/Tallyvox beside it, so deciding by
    // the link's path would end at a different directory than the one expected.
    fs::create_symlink(root / "target/debug/app", root / "bin/app");
    auto outcome = probe::run((root / "bin/app").string(), {"paths"}, gui_env());
    EXPECT_EQ(probe::lines_starting(outcome.out, "resource_dir "),
              std::vector<std::string>{"resource_dir " + (root / "target/debug").string()})
        << outcome.out;
}

TEST(Layout, app_data_dir_and_installation_path_from_the_environment)
{
    REQUIRE_DISPLAY();
    // The data directory is XDG_DATA_HOME with the application's id appended. APPIMAGE is reported
    // as the installation although no such file is there, because APPDIR matches the running
    // probe.
    auto outcome = probe::run(probe_path, {"paths"},
                              gui_env({{"XDG_DATA_HOME", "/data/home"},
                                       {"APPIMAGE", "/apps/Tallyvox.AppImage"},
                                       {"APPDIR", probe_dir().string()}}));
    EXPECT_EQ(probe::lines_starting(outcome.out, "app_data_dir "),
              std::vector<std::string>{"app_data_dir /data/home/quillmoor.tallyvox"});
    EXPECT_EQ(probe::lines_starting(outcome.out, "installation "),
              std::vector<std::string>{"installation /apps/Tallyvox.AppImage"});

    // A relative XDG_DATA_HOME doesn't count, and the directory falls back to .local/share below
    // HOME. Without an APPIMAGE value the installation is the executable itself, with symbolic
    // links resolved.
    outcome = probe::run(probe_path, {"paths"},
                         gui_env({{"XDG_DATA_HOME", "relative/dir"}, {"HOME", "/home/someone"}, {"APPIMAGE", {}}}));
    EXPECT_EQ(probe::lines_starting(outcome.out, "app_data_dir "),
              std::vector<std::string>{"app_data_dir /home/someone/.local/share/quillmoor.tallyvox"});
    EXPECT_EQ(probe::lines_starting(outcome.out, "installation "),
              std::vector<std::string>{"installation " + fs::canonical(probe_path).string()});
}

struct InstallationCase {
    const char* name;
    // Written into the copied executable by the marker tool, so one probe can pose as an AppImage,
    // deb or rpm build.
    const char* marker;                   // the copy's packaging marker
    std::optional<std::string> appimage;  // "APPIMAGE"; "{T}" is the temp dir
    // No value means the variable isn't given, which is a case of its own beside the empty string.
    std::optional<std::string> appdir;    // "APPDIR"
    // Decides which of two paths the test expects: the value of APPIMAGE if true, the copied
    // executable if false.
    bool trusted;                         // "APPIMAGE" is the installation, else the executable
};

void PrintTo(const InstallationCase& c, std::ostream* os)
{
    *os << c.name;
}

class InstallationPath : public ::testing::TestWithParam<InstallationCase> {};

TEST_P(InstallationPath, appimage_counts_only_for_an_appimage_build_running_below_appdir)
{
    REQUIRE_DISPLAY();
    const auto& c = GetParam();
    TempDir dir;
    const auto root = fs::canonical(dir.path());
    // The layout of a mounted image, with "mnt" as the mount. The rows vary APPDIR against this
    // fixed place.
    const auto exe = root / "mnt/usr/bin/app";
    fs::create_directories(exe.parent_path());
    // Exists so that the row for another image fails on the location alone; a directory that is
    // missing altogether is a separate row.
    fs::create_directories(root / "other-mnt");
    fs::copy_file(probe_path, exe);
    fs::permissions(exe, fs::perms::owner_all);
    // Changes the copy, not the built probe, so it must run after the copying and before the
    // start. If it fails the case would test the wrong kind of build, hence the ASSERT.
    const auto marked = probe::run(test_support::paths::marker_tool, {exe.string(), c.marker}, {});
    ASSERT_EQ(marked.status, 0) << marked.out << marked.err;

    // Takes its argument by value, so the shared test parameter stays as it is. An empty optional
    // goes through untouched, and so does text without the placeholder.
    auto expand = [&](std::optional<std::string> value) {
        if (value)
            if (auto at = value->find("{T}"); at != std::string::npos)
                value->replace(at, 3, root.string());
        return value;
    };
    const auto appimage = expand(c.appimage);
    auto outcome = probe::run(exe.string(), {"paths"}, gui_env({{"APPIMAGE", appimage}, {"APPDIR", expand(c.appdir)}}));
    // The dereference needs a value, which the rows with true have: both set APPIMAGE.
    const std::string expected = c.trusted ? *appimage : exe.string();
    EXPECT_EQ(probe::lines_starting(outcome.out, "installation "), std::vector<std::string>{"installation " + expected})
        << outcome.out << outcome.err;
}

// All three conditions must hold: an AppImage build, a non-empty APPIMAGE, and an APPDIR above the
// executable. The last is judged by whole path parts: "{T}/mn" begins the text of
// "{T}/mnt/usr/bin/app" but is not one of its directories, while a slash at the end of "{T}/mnt/"
// does no harm.
INSTANTIATE_TEST_SUITE_P(
    Trust, InstallationPath,
    ::testing::Values(
        InstallationCase{"appimage_build_below_its_mount", "appimage", "{T}/Tallyvox.AppImage", "{T}/mnt", true},
        InstallationCase{"appdir_with_a_trailing_slash", "appimage", "{T}/Tallyvox.AppImage", "{T}/mnt/", true},
        // Started from a terminal inside another AppImage application: its
        // variables are inherited, its mount is not ours.
        InstallationCase{"inherited_from_another_image", "appimage", "{T}/Other.AppImage", "{T}/other-mnt", false},
        InstallationCase{"appdir_only_a_prefix_of_the_text", "appimage", "{T}/Tallyvox.AppImage", "{T}/mn", false},
        InstallationCase{"appdir_missing", "appimage", "{T}/Tallyvox.AppImage", "{T}/gone", false},
        InstallationCase{"no_appdir", "appimage", "{T}/Tallyvox.AppImage", std::nullopt, false},
        InstallationCase{"empty_appdir", "appimage", "{T}/Tallyvox.AppImage", "", false},
        // An empty APPIMAGE is no file to replace or restart.
        InstallationCase{"empty_appimage", "appimage", "", "{T}/mnt", false},
        InstallationCase{"debian_build", "deb", "{T}/Tallyvox.AppImage", "{T}/mnt", false},
        InstallationCase{"rpm_build", "rpm", "{T}/Tallyvox.AppImage", "{T}/mnt", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The desktop's colour scheme ----

struct PortalCase {
    // Passed to the probe, which plays the portal itself, and also the test's name.
    const char* portal;  // "readone", "read" (an older portal), "none"
    // The "dark=" lines in order: the value at the start, then one for each change.
    std::vector<std::string> seen;
};

void PrintTo(const PortalCase& c, std::ostream* os)
{
    *os << c.portal;
}

class ColorScheme : public ::testing::TestWithParam<PortalCase> {};

TEST_P(ColorScheme, follows_the_portal_at_start_and_on_change)
{
    REQUIRE_DISPLAY();
    // A bus of the test's own keeps the portal of the desktop the tests run on from answering, and
    // the made-up portal from reaching that desktop.
    probe::PrivateBus bus(test_support::paths::private_bus_config);
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon could not be started";
    auto outcome = probe::run(probe_path, {"color-scheme", GetParam().portal},
                              gui_env({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    // The whole sequence is compared, so a missed change and a repeated report fail alike.
    EXPECT_EQ(probe::lines_starting(outcome.out, "dark="), GetParam().seen) << outcome.out;
    // The window must be built without waiting for an answer from the portal, so a slow or absent
    // one doesn't hold up the start.
    EXPECT_NE(position(outcome.out, "build waited for the portal=no"), std::string::npos) << outcome.out;
    // Separates trouble in the test's own portal from a fault in following it.
    EXPECT_EQ(outcome.out.find("fake portal failed"), std::string::npos);
}

// Both ways of reading the setting must give the same sequence: 0 at the start, then 1, then 0
// again.
INSTANTIATE_TEST_SUITE_P(Portals, ColorScheme,
                         ::testing::Values(PortalCase{"readone", {"dark=0", "dark=1", "dark=0"}},
                                           PortalCase{"read", {"dark=0", "dark=1", "dark=0"}},
                                           // No portal on the bus: the default stays, silently.
                                           PortalCase{"none", {"dark=0"}}),
                         [](const auto& info) { return std::string(info.param.portal); });

TEST(ColorSchemeWithoutBus, start_goes_on_silently)
{
    REQUIRE_DISPLAY();
    // The address names a socket that doesn't exist, so connecting to the bus fails. That is a
    // step worse than the "none" row above, where the bus is there and only the portal is missing.
    auto outcome = probe::run(probe_path, {"color-scheme", "none"},
                              gui_env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    // The default is still reported once, and the status of 0 shows that the run ended normally
    // without a bus.
    EXPECT_EQ(probe::lines_starting(outcome.out, "dark="), std::vector<std::string>{"dark=0"});
}
