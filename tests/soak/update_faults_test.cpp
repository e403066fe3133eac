// An update whose download breaks off or never answers: the real executable
// (the variant that asks a loopback HTTPS feed) under the X server of the run,
// the prompt answered "Update" through the X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "soak_support.h"
#include "tests/support/minisign_key.h"
#include "tests/support/poll.h"
#include "tests/support/test_servers.h"
#include "update/blockmap_writer.h"

using namespace shelltest;
using namespace soak;

namespace {

constexpr auto start_timeout = 60s;
constexpr auto exit_timeout = 20s;
constexpr auto prompt_exit = 5s;
const std::string package_path = "/pkg/Tallyvox-0.3.0.AppImage";
const std::string old_appimage = "#!/bin/sh\n: > \"$SOAK_OUT/old-version-ran\"\n";

const auto& run = test_support::run_quietly;

// The manifest's "signature" for `file`, by the development key the variant trusts.
std::string sign(const fs::path& file)
{
    return test_support::feed_signature(fs::path(test_support::paths::dev_key_dir) / "minisign.key", file);
}

// The port of the loopback endpoint compiled into the variant, read from the
// executable itself so that the two never disagree; 0 when there is none.
std::uint16_t compiled_feed_port()
{
    const std::string compiled = read_file(test_support::paths::update_feed_shell);
    const std::string prefix = "https://127.0.0.1:";
    const auto at = compiled.find(prefix);
    if (at == std::string::npos)
        return 0;
    const auto digits = at + prefix.size();
    const auto end = compiled.find_first_not_of("0123456789", digits);
    if (end == std::string::npos || end == digits || end - digits > 5 || compiled[end] != '/')
        return 0;
    const unsigned long port = std::stoul(compiled.substr(digits, end - digits));
    return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

const std::uint16_t feed_port = compiled_feed_port();

class UpdateFaults : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path tmpdir = tmp.path() / "tmpdir";
    fs::path out = tmp.path() / "out";
    fs::path appimage = tmp.path() / "apps/Tallyvox.AppImage";
    fs::path runtime = make_runtime(tmp.path() / "runtime");
    Record record{tmp.path() / "record.jsonl"};
    std::string marker = new_marker();
    std::optional<test_support::TestServer> feed;

    void SetUp() override
    {
        for (const auto& dir : {home, tmpdir, out, appimage.parent_path()})
            fs::create_directories(dir);
        std::ofstream(appimage, std::ios::binary) << old_appimage;
        fs::permissions(appimage, fs::perms::owner_all);
        ASSERT_NE(feed_port, 0) << "no loopback endpoint in " << test_support::paths::update_feed_shell;
    }

    void TearDown() override
    {
        for (const auto& process : marked_processes(marker))
            ::kill(process.pid, SIGKILL);
        record.kill_servers();
    }

    // A feed offering 0.3.0 with `signature`, and `package` as the download's
    // route; with `blockmap`, the entry names a map served from that file.
    void serve(const std::string& signature, const nlohmann::json& package,
               const std::optional<fs::path>& blockmap = std::nullopt)
    {
        nlohmann::json entry = {{"url", "https://127.0.0.1:" + std::to_string(feed_port) + package_path},
                                {"signature", signature}};
        if (blockmap)
            entry["blockmap"] = "https://127.0.0.1:" + std::to_string(feed_port) + package_path + ".blockmap";
        const nlohmann::json manifest = {
            {"version", "0.3.0"},
            {"notes", "Faster transcription"},
            {"pub_date", "2026-12-01T12:00:00Z"},
            {"platforms", {{"linux-x86_64-appimage", entry}}},
        };
        nlohmann::json routes = {{"/updates/latest.json", {{"body", manifest.dump()}}}, {package_path, package}};
        if (blockmap)
            routes[package_path + ".blockmap"] = {{"bodyFile", blockmap->string()}};
        serve_routes(routes);
    }

    // Waits until the server notes that the client broke off its answer for
    // `path`, which is when the shell gave up on it.
    bool wait_given_up(const std::string& path, std::chrono::milliseconds timeout) const
    {
        return test_support::poll_until(timeout, 50ms, [&] {
            for (const auto& answer : feed->sent())
                if (answer.at("path") == path && answer.value("aborted", false))
                    return true;
            return false;
        });
    }

    void serve_routes(const nlohmann::json& routes)
    {
        test_support::start_on_fixed_port(feed, {.routes = routes, .port = feed_port}, std::chrono::seconds(120));
    }

    Environment env()
    {
        const auto& certs = test_support::certificates();
        fs::create_directories(certs.directory / "no-other-roots");
        Environment e = shell_environment(home);
        e.set("RUNTIME_DIR", runtime.string())
            .set("FIXTURE_MODE", "listen")
            .set("FIXTURE_RECORD", record.file().string())
            .set("APPIMAGE", appimage.string())
            // As an image's mount would: it holds the running executable, so
            // the shell takes APPIMAGE for its installation.
            .set("APPDIR", fs::canonical(test_support::paths::update_feed_shell).parent_path().string())
            .set("TMPDIR", tmpdir.string())
            .set("SSL_CERT_FILE", certs.ca.string())
            .set("SSL_CERT_DIR", (certs.directory / "no-other-roots").string())
            .set("SOAK_OUT", out.string())
            .set("SOAK_MARK", marker);
        return e;
    }

    bool wait_for_feed_path(const std::string& path, std::chrono::milliseconds timeout) const
    {
        return test_support::poll_until(timeout, 20ms, [&] {
            for (const auto& request : feed->requests())
                if (request.at("path") == path)
                    return true;
            return false;
        });
    }

    // Starts the shell, answers its prompt with "Update" and waits until the
    // download has been asked for.
    std::unique_ptr<Child> start_and_accept()
    {
        auto shell = std::make_unique<Child>(start_shell(test_support::paths::update_feed_shell, env(), tmp.path()));
        auto prompt = wait_window(shell->pid(), "Update available", start_timeout);
        EXPECT_TRUE(prompt) << shell->stderr_text();
        if (!prompt)
            return shell;
        // "Update" has the focus and is the default. Keys go to the window
        // itself, so that other tests' windows on the display see nothing.
        EXPECT_EQ(test_support::press_keys(prompt->id, "Return"), 0);
        EXPECT_TRUE(wait_for_feed_path(package_path, 20s)) << shell->stderr_text();
        return shell;
    }

    // Still running with only its main window, nothing installed, nothing
    // left in its temporary directory; then closing the window ends it at once.
    void expect_responsive_and_untouched(Child& shell)
    {
        EXPECT_FALSE(shell.wait_exit(0ms)) << shell.stderr_text();
        const auto windows = windows_of(shell.pid());
        ASSERT_EQ(windows.size(), 1u) << "only the main window, no message";
        EXPECT_EQ(windows[0].title, "Tallyvox");
        EXPECT_EQ(read_file(appimage), old_appimage);
        EXPECT_EQ(fs::status(appimage).permissions(), fs::perms::owner_all);
        EXPECT_EQ(entry_count(appimage.parent_path()), 1u) << "no backup or partial file beside it";
        EXPECT_EQ(entry_count(tmpdir), 0u) << "the installer never started";
        EXPECT_FALSE(fs::exists(out / "old-version-ran"));
        EXPECT_EQ(shell.stderr_text().find("[shell]"), std::string::npos) << shell.stderr_text();

        const auto closed = std::chrono::steady_clock::now();
        close_window(windows[0].id);
        EXPECT_EQ(shell.wait_exit(exit_timeout), 0) << shell.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - closed, prompt_exit) << "nothing waits for the update task";
        EXPECT_EQ(record.events("start").size(), 1u) << "no restart";
        EXPECT_EQ(read_file(appimage), old_appimage);
    }
};

}  // namespace

TEST_F(UpdateFaults, a_download_cut_off_mid_body_installs_nothing_and_the_shell_stays_responsive)
{
    // 4 MiB announced, 1 MiB sent. The signature is of the bytes that arrive:
    // a client that took the dropped connection for the end of the body would
    // verify them and install them.
    const std::size_t whole = 4 << 20, sent = 1 << 20;
    const fs::path package = tmp.path() / "package", prefix = tmp.path() / "prefix";
    {
        std::string bytes(whole, '\0');
        for (std::size_t i = 0; i < whole; ++i)
            bytes[i] = static_cast<char>(i * 7 % 251);
        bytes.replace(0, 10, "#!/bin/sh\n");
        std::ofstream(package, std::ios::binary) << bytes;
        std::ofstream(prefix, std::ios::binary) << bytes.substr(0, sent);
    }
    serve(sign(prefix), {{"bodyFile", package.string()}, {"cutAfter", sent}});

    auto shell = start_and_accept();
    ASSERT_FALSE(HasFailure());
    // The break is seen at once; give the task time to do anything it would.
    std::this_thread::sleep_for(2500ms);
    expect_responsive_and_untouched(*shell);
}

TEST_F(UpdateFaults, a_download_that_is_accepted_and_never_answered_installs_nothing_and_the_shell_stays_responsive)
{
    const fs::path package = tmp.path() / "package";
    std::ofstream(package, std::ios::binary) << "#!/bin/sh\n";
    serve(sign(package), {{"hang", true}});

    auto shell = start_and_accept();
    ASSERT_FALSE(HasFailure());
    std::this_thread::sleep_for(2500ms);
    expect_responsive_and_untouched(*shell);
}

// The feed is asked at every start, without the user's say: a body that never
// ends must neither grow the shell nor keep its window from working.
TEST_F(UpdateFaults, a_feed_body_that_never_ends_leaves_the_shell_small_and_responsive)
{
    serve_routes({{"/updates/latest.json", {{"endless", true}}}});
    Child shell = start_shell(test_support::paths::update_feed_shell, env(), tmp.path());
    ASSERT_TRUE(wait_window(shell.pid(), "Tallyvox", start_timeout)) << shell.stderr_text();
    ASSERT_TRUE(wait_for_feed_path("/updates/latest.json", 20s)) << shell.stderr_text();
    // Over loopback TLS the body arrives at hundreds of MiB a second.
    std::this_thread::sleep_for(5s);
    const long peak_kib = test_support::peak_resident_kib(shell.pid());
    EXPECT_GT(peak_kib, 0);
    std::cout << "the shell's peak resident memory: " << peak_kib << " KiB\n";
    EXPECT_LT(peak_kib, 400 * 1024) << "the shell's peak resident memory in KiB";
    expect_responsive_and_untouched(shell);
}

// A version text far longer than any release's never reaches the prompt.
TEST_F(UpdateFaults, a_manifest_with_an_overlong_version_offers_nothing_and_the_shell_stays_responsive)
{
    const nlohmann::json manifest = {
        {"version", "0.3.0-" + std::string(100000, 'a')},
        {"platforms",
         {{"linux-x86_64-appimage",
           {{"url", "https://127.0.0.1:" + std::to_string(feed_port) + package_path}, {"signature", "c2ln"}}}}},
    };
    serve_routes({{"/updates/latest.json", {{"body", manifest.dump()}}}});
    Child shell = start_shell(test_support::paths::update_feed_shell, env(), tmp.path());
    ASSERT_TRUE(wait_window(shell.pid(), "Tallyvox", start_timeout)) << shell.stderr_text();
    ASSERT_TRUE(wait_for_feed_path("/updates/latest.json", 20s)) << shell.stderr_text();
    EXPECT_FALSE(wait_window(shell.pid(), "Update available", 3s)) << "no prompt";
    expect_responsive_and_untouched(shell);
}

// The test variant gives up on a peer below 1 KiB/s after 3 s, and on the feed
// after 6 s (app/main.cpp); libcurl's averaging of the speed may add up to 5 s.
constexpr auto low_speed_window = 3s, feed_deadline = 6s, averaging = 5s, slack = 5s;

struct Slowness {
    const char* name;
    nlohmann::json route;  // added to the answer's route
};
void PrintTo(const Slowness& s, std::ostream* out)
{
    *out << s.name;
}

class SlowPeer : public UpdateFaults, public ::testing::WithParamInterface<Slowness> {};

TEST_P(SlowPeer, a_feed_doing_so_ends_the_check_within_its_limit_and_the_shell_runs_on)
{
    nlohmann::json route = {{"body", std::string(8192, ' ') + "{\"version\": \"0.3.0\"}"}};
    route.update(GetParam().route);
    serve_routes({{"/updates/latest.json", route}});
    Child shell = start_shell(test_support::paths::update_feed_shell, env(), tmp.path());
    ASSERT_TRUE(wait_window(shell.pid(), "Tallyvox", start_timeout)) << shell.stderr_text();
    ASSERT_TRUE(wait_for_feed_path("/updates/latest.json", 20s)) << shell.stderr_text();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_given_up("/updates/latest.json",
                              std::chrono::duration_cast<std::chrono::milliseconds>(feed_deadline + slack)))
        << "the check still waits for the feed";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, feed_deadline + slack);
    EXPECT_FALSE(wait_window(shell.pid(), "Update available", 0ms));
    expect_responsive_and_untouched(shell);
}

TEST_P(SlowPeer, a_package_doing_so_after_update_is_given_up_on_within_the_window_and_nothing_changes)
{
    const fs::path package = tmp.path() / "package";
    {
        std::string bytes(1 << 20, 'p');
        bytes.replace(0, 10, "#!/bin/sh\n");
        std::ofstream(package, std::ios::binary) << bytes;
    }
    nlohmann::json route = {{"bodyFile", package.string()}};
    route.update(GetParam().route);
    serve(sign(package), route);
    auto shell = start_and_accept();
    ASSERT_FALSE(HasFailure());
    const auto accepted = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_given_up(
        package_path, std::chrono::duration_cast<std::chrono::milliseconds>(low_speed_window + averaging + slack)))
        << "the download still waits";
    EXPECT_LT(std::chrono::steady_clock::now() - accepted, low_speed_window + averaging + slack);
    expect_responsive_and_untouched(*shell);
}

INSTANTIATE_TEST_SUITE_P(Answers, SlowPeer,
                         ::testing::Values(Slowness{"stalled_after_its_head", {{"stallAfter", 0}}},
                                           Slowness{"one_byte_a_second", {{"trickle", 1}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// An unsigned map may claim any length; what the shell holds is what arrived.
TEST_F(UpdateFaults, a_block_map_claiming_1_gib_then_a_stall_leaves_the_shell_small)
{
    const std::size_t package_bytes = 4 << 20;
    const fs::path package = tmp.path() / "package";
    {
        std::string bytes(package_bytes, 'p');
        bytes.replace(0, 10, "#!/bin/sh\n");
        std::ofstream(package, std::ios::binary) << bytes;
    }
    update::BlockMap claimed{.package_length = update::max_blockmap_package_length};
    for (std::uint64_t at = 0; at < claimed.package_length; at += update::chunking_parameters.max_size) {
        update::Chunk chunk{.offset = at, .length = update::chunking_parameters.max_size};
        chunk.hash[0] = static_cast<std::uint8_t>(at >> 16);
        chunk.hash[1] = static_cast<std::uint8_t>(at >> 24);
        chunk.hash[2] = 0x5A;
        claimed.chunks.push_back(chunk);
    }
    const fs::path blockmap = tmp.path() / "claimed.blockmap";
    {
        const auto map = update::encode_blockmap(claimed);
        std::ofstream(blockmap, std::ios::binary)
            .write(reinterpret_cast<const char*>(map.data()), static_cast<std::streamsize>(map.size()));
    }
    // Ranges within the claim are served, but after the first bytes nothing
    // more comes; the whole download then stalls the same way.
    serve(sign(package), {{"bodyBytes", update::max_blockmap_package_length}, {"ranges", true}, {"stallAfter", 1000}},
          blockmap);
    auto shell = std::make_unique<Child>(start_shell(test_support::paths::update_feed_shell, env(), tmp.path()));
    auto prompt = wait_window(shell->pid(), "Update available", start_timeout);
    ASSERT_TRUE(prompt) << shell->stderr_text();
    const long before_kib = test_support::peak_resident_kib(shell->pid());
    ASSERT_GT(before_kib, 0);
    ASSERT_EQ(test_support::press_keys(prompt->id, "Return"), 0);
    ASSERT_TRUE(wait_for_feed_path(package_path + ".blockmap", 20s)) << "the chunk path is taken";
    ASSERT_TRUE(wait_for_feed_path(package_path, 20s)) << shell->stderr_text();
    // The ranges and then the whole download are given up on.
    EXPECT_TRUE(test_support::poll_until(2 * (low_speed_window + averaging + slack), 100ms, [&] {
        std::size_t given_up = 0;
        for (const auto& answer : feed->sent())
            given_up += answer.at("path") == package_path && answer.value("aborted", false);
        return given_up >= 2;
    })) << nlohmann::json(feed->sent()).dump();
    const long grown_kib = test_support::peak_resident_kib(shell->pid()) - before_kib;
    std::cout << "the shell's peak resident memory grew by " << grown_kib << " KiB\n";
    EXPECT_LT(grown_kib, static_cast<long>((package_bytes + (64u << 20)) / 1024));
    expect_responsive_and_untouched(*shell);
}
