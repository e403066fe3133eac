// An update from one real AppImage to a newer one: the old image, mounted and
// running the shell (the test variant, which asks the feed on the fixed
// loopback port and trusts the development key), is offered the new image by
// a loopback HTTPS feed; the user presses "Update"; the file is replaced while
// the old image is still mounted and serving, and the new image starts in its
// place, from its own mount, with the same arguments. The same through the
// extract-and-run path, where the new image gets a cache entry of its own and
// the old one's is pruned. And the same update through the new image's block
// map, the old image's own chunks reused and only the others fetched with
// Range requests; a server that ignores Range makes it the whole download.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "base/base64.h"
#include "e2e_support.h"
#include "tests/support/poll.h"
#include "tests/support/test_servers.h"
#include "update/chunking.h"

namespace {

using namespace appimage_e2e;

constexpr auto start_timeout = 60s;
constexpr auto exit_timeout = 30s;
constexpr std::uint16_t feed_port = test_support::paths::feed_port;
const fs::path dev_key_dir = test_support::paths::dev_key_dir;
const std::string package_path = "/pkg/Tallyvox-0.3.0-x86_64.AppImage";

// The base64 of the .minisig text of `file`, signed with the development key.
std::string sign(const fs::path& file, const fs::path& signature)
{
    if (run({"minisign", "-S", "-s", (dev_key_dir / "minisign.key").string(), "-m", file.string(), "-x",
             signature.string()}) != 0)
        throw std::runtime_error("minisign could not sign " + file.string());
    return base::base64_encode(read_bytes(signature));
}

// The feed and the package; with `blockmap`, the entry names it and the
// package route answers Range requests as `package_route` says.
nlohmann::json feed_routes(const std::string& version, const std::string& signature, const fs::path& package,
                           const std::optional<fs::path>& blockmap = std::nullopt,
                           const nlohmann::json& package_route = nlohmann::json::object())
{
    const std::string base = "https://127.0.0.1:" + std::to_string(feed_port);
    nlohmann::json entry = {{"url", base + package_path}, {"signature", signature}};
    if (blockmap)
        entry["blockmap"] = base + package_path + ".blockmap";
    const nlohmann::json manifest = {
        {"version", version},
        {"notes", "A newer image"},
        {"pub_date", "2026-12-01T12:00:00Z"},
        {"platforms", {{"linux-x86_64-appimage", entry}}},
    };
    nlohmann::json routes = {
        {"/updates/latest.json", {{"body", manifest.dump()}, {"headers", {{"Content-Type", "application/json"}}}}},
        {package_path, {{"bodyFile", package.string()}}},
    };
    routes[package_path].update(package_route);
    if (blockmap)
        routes[package_path + ".blockmap"] = {{"bodyFile", blockmap->string()}};
    return routes;
}

// The feed on its fixed port.
test_support::TestServer& start_feed(std::optional<test_support::TestServer>& served, const nlohmann::json& routes)
{
    return test_support::start_on_fixed_port(served, {.routes = routes, .port = feed_port}, 90s);
}

// Waits for a child of ours (an orphan we adopted as its subreaper, too).
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout)
{
    return test_support::poll_until(timeout, 20ms, [&]() -> std::optional<int> {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid)
            return std::nullopt;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    });
}

// What was seen the moment the new file took the installation's name.
struct Replacement {
    bool seen = false;
    bool old_still_there = false;      // mounted, or the extracted tree in place
    bool old_image_unchanged = false;  // the old mount still without "update-image"
};

// Watches `dir` until `name` is moved into it, then looks at the old mount at
// once: the shell that installs runs from that mount, which goes only when it
// has ended.
Replacement watch_replacement(int inotify_fd, const std::string& name, const fs::path& old_mount, bool extracted,
                              std::chrono::milliseconds timeout)
{
    Replacement seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    alignas(inotify_event) char buffer[8192];
    while (!seen.seen && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{.fd = inotify_fd, .events = POLLIN};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        const ssize_t length = ::read(inotify_fd, buffer, sizeof buffer);
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_MOVED_TO) && event->len && name == event->name) {
                seen.seen = true;
                seen.old_still_there = extracted ? fs::is_directory(old_mount / "usr/bin") : is_mounted(old_mount);
                std::error_code error;
                seen.old_image_unchanged =
                    fs::is_regular_file(old_mount / "AppRun", error) && !fs::exists(old_mount / "update-image", error);
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return seen;
}

// The old image installed as a user would have it, in a scratch root of its
// own, with the environment of a user's start that trusts the test's CA for
// the feed. Skipped without an X server, and without FUSE when the image is
// to be mounted. The parameter names the pair of images (`old_image_of`,
// `new_image_of`).
template <typename Param>
class InstalledImage : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs an X server (DISPLAY)";
        std::string why;
        if (mounts(this->GetParam()) && !fuse_usable(why))
            GTEST_SKIP() << why;
        old_package = old_image_of(this->GetParam());
        new_package = new_image_of(this->GetParam());
        ASSERT_TRUE(fs::is_regular_file(old_package) && fs::is_regular_file(new_package))
            << "made by appimage_e2e.make_update_images";

        root = fs::canonical(scratch.path());
        apps = root / "apps";
        installed = apps / "Tallyvox.AppImage";
        fs::create_directories(apps);
        fs::copy_file(old_package, installed);
        fs::permissions(installed, fs::perms(0755));
        new_bytes = read_bytes(new_package);
        ASSERT_NE(new_bytes, read_bytes(installed));

        const auto& certs = test_support::certificates();
        fs::create_directories(certs.directory / "no-other-roots");
        mark = new_mark();
        env = user_environment(root, mark);
        env.set("SSL_CERT_FILE", certs.ca.string()).set("SSL_CERT_DIR", (certs.directory / "no-other-roots").string());
    }

    // Presses "Update" (which has the focus and is the default) in `prompt`
    // and watches the installation until the new file takes its name; from
    // then on the feed offers nothing newer, for the new image's own check.
    Replacement accept_update(const Window& prompt, test_support::TestServer& feed, const fs::path& old_mount,
                              bool extracted)
    {
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(watch, 0);
        EXPECT_GE(::inotify_add_watch(watch, apps.c_str(), IN_MOVED_TO), 0);
        press(prompt, "Return");
        const Replacement replaced =
            watch_replacement(watch, installed.filename(), old_mount, extracted, start_timeout);
        ::close(watch);
        feed.set_routes(feed_routes("0.2.5", "", new_package));
        return replaced;
    }

    shelltest::TempDir scratch;
    fs::path old_package;
    fs::path new_package;
    fs::path root;
    fs::path apps;
    fs::path installed;
    std::string new_bytes;
    std::string mark;
    shelltest::Environment env = shelltest::Environment::empty();
};

struct Way {
    const char* name;
    bool extract;  // APPIMAGE_EXTRACT_AND_RUN=1
};
void PrintTo(const Way& way, std::ostream* out)
{
    *out << way.name;
}
bool mounts(const Way& way)
{
    return !way.extract;
}
fs::path old_image_of(const Way&)
{
    return old_image();
}
fs::path new_image_of(const Way&)
{
    return new_image();
}

class AppImageUpdate : public InstalledImage<Way> {};

TEST_P(AppImageUpdate, the_running_image_is_replaced_in_use_and_the_new_one_starts_in_its_place_with_our_arguments)
{
    const Way way = GetParam();
    const fs::path cwd = root / "cwd";
    fs::create_directories(cwd);
    const nlohmann::json routes = feed_routes("0.3.0", sign(new_image(), root / "new.minisig"), new_image());
    std::optional<test_support::TestServer> served;
    test_support::TestServer& feed = start_feed(served, routes);

    if (way.extract)
        env.set("APPIMAGE_EXTRACT_AND_RUN", "1");
    const fs::path cache = root / "cache/tallyvox/appimage";
    const std::vector<std::string> args = {"--first", "two words", ""};
    std::vector<std::string> argv{installed.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Launched app(argv, env, cwd, root, mark);

    auto old_server = wait_server(mark, start_timeout);
    ASSERT_TRUE(old_server) << "the old image started no server\n" << app.stderr_text();
    const fs::path old_mount = old_server->environment["APPDIR"];
    if (way.extract)
        ASSERT_EQ(old_mount.parent_path(), cache);
    else
        ASSERT_TRUE(is_mounted(old_mount)) << old_mount;
    EXPECT_FALSE(fs::exists(old_mount / "update-image")) << "only the new image has it";
    EXPECT_EQ(old_server->environment["APPIMAGE"], installed.string());
    const pid_t old_shell = old_server->parent;
    ASSERT_TRUE(wait_window(old_shell, "Tallyvox", start_timeout)) << app.stderr_text();
    auto prompt = wait_window(old_shell, "Update available", start_timeout);
    ASSERT_TRUE(prompt) << "feed requests: " << nlohmann::json(feed.requests()).dump() << "\n" << app.stderr_text();

    const Replacement replaced = accept_update(*prompt, feed, old_mount, way.extract);
    ASSERT_TRUE(replaced.seen) << "the AppImage was not replaced\n" << app.stderr_text();
    EXPECT_TRUE(replaced.old_still_there);
    EXPECT_TRUE(replaced.old_image_unchanged) << "the old mount serves the old image after the replacement";
    EXPECT_TRUE(read_bytes(installed) == new_bytes) << "the installed file holds the new image byte for byte";
    EXPECT_EQ(fs::status(installed).permissions(), fs::perms(0755));

    // The old runtime passes on the old shell's status and takes its mount along.
    EXPECT_EQ(app.wait_exit(exit_timeout), 0) << app.stderr_text();
    EXPECT_FALSE(is_mounted(old_mount));

    auto new_server = wait_server(mark, start_timeout, old_server->pid);
    ASSERT_TRUE(new_server) << "the new image started no server\n" << app.stderr_text();
    const fs::path new_mount = new_server->environment["APPDIR"];
    EXPECT_NE(new_mount, old_mount);
    if (way.extract) {
        EXPECT_EQ(new_mount.parent_path(), cache);
    } else {
        EXPECT_TRUE(is_mounted(new_mount)) << new_mount;
    }
    EXPECT_EQ(read_bytes(new_mount / "update-image"), "new\n");
    EXPECT_EQ(new_server->cwd, new_mount / "usr/lib/Tallyvox/resources/runtime");
    EXPECT_EQ(new_server->environment["APPIMAGE"], installed.string());

    auto new_shell = process(new_server->parent);
    ASSERT_TRUE(new_shell && !new_shell->args.empty());
    EXPECT_EQ(new_shell->exe, new_mount / "usr/bin/tallyvox");
    EXPECT_EQ(std::vector<std::string>(new_shell->args.begin() + 1, new_shell->args.end()), args);
    // AppRun execs the shell: its parent is the new image's runtime, started
    // from the installation's name, with our arguments, in our directory.
    auto new_runtime = process(new_shell->parent);
    ASSERT_TRUE(new_runtime);
    EXPECT_EQ(new_runtime->args, argv);
    EXPECT_EQ(new_runtime->cwd, cwd);

    auto window = wait_window(new_shell->pid, "Tallyvox", start_timeout);
    ASSERT_TRUE(window) << app.stderr_text();
    const std::string page = test_support::runtime_page(new_server->environment);
    EXPECT_NE(page.find("Tallyvox runtime"), std::string::npos) << page.substr(0, 400);
    // The new image's own check runs beside its window: on a busy machine the
    // page can be there before the request is, so it is waited for.
    EXPECT_TRUE(test_support::poll_until(start_timeout, 50ms, [&] { return feed.requests().size() >= 3; }))
        << "the new image did not check the feed";

    shelltest::close_window(window->id);
    EXPECT_EQ(wait_child(new_runtime->pid, exit_timeout), 0) << app.stderr_text();
    EXPECT_TRUE(wait_marked_gone(mark, 10s).empty());
    EXPECT_TRUE(mounts_below(root).empty());
    if (way.extract) {
        // The new image's tree, and no temporary one. The old image's is pruned
        // by the new runtime unless the old one still held it at that moment
        // (it ends moments after it has started the new one).
        for (const auto& entry : fs::directory_iterator(cache))
            EXPECT_TRUE(entry.path() == new_mount || entry.path() == old_mount) << entry.path();
        EXPECT_TRUE(fs::is_regular_file(new_mount / "update-image"));
    }
    // Neither a backup nor a staged file is left beside the installation.
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);

    std::vector<std::string> paths;
    for (const auto& request : feed.requests())
        paths.push_back(request.at("path").get<std::string>());
    EXPECT_EQ(paths, (std::vector<std::string>{"/updates/latest.json", package_path, "/updates/latest.json"}));
}

INSTANTIATE_TEST_SUITE_P(Ways, AppImageUpdate, ::testing::Values(Way{"fuse", false}, Way{"extract_and_run", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ChunkWay {
    const char* name;
    bool ranges;  // whether the package's server answers Range requests
    // How it answers a request for several ranges, when it serves one range
    // a request: "whole" (200 with the whole package) or "416"; empty for a
    // multipart answer.
    const char* one_range = "";
    // The pair whose executables differ, with a map carrying the file deltas
    // against the old one.
    bool file_deltas = false;
};
void PrintTo(const ChunkWay& way, std::ostream* out)
{
    *out << way.name;
}
bool mounts(const ChunkWay&)
{
    return true;
}
fs::path old_image_of(const ChunkWay& way)
{
    return way.file_deltas ? old_image().parent_path() / "DeltaOld-x86_64.AppImage" : old_image();
}
fs::path new_image_of(const ChunkWay& way)
{
    return way.file_deltas ? old_image().parent_path() / "Delta-x86_64.AppImage" : new_image();
}

class AppImageChunkUpdate : public InstalledImage<ChunkWay> {};

// The bytes of the chunks of `new_image` that `old_image` does not hold.
std::uint64_t bytes_missing_without_deltas(const fs::path& old_image, const fs::path& new_image)
{
    const std::string old_bytes = read_bytes(old_image), new_bytes = read_bytes(new_image);
    auto as_span = [](const std::string& bytes) {
        return std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    };
    std::set<update::ChunkHash> held;
    for (const auto& chunk : update::chunk_package(as_span(old_bytes)))
        held.insert(chunk.hash);
    std::uint64_t missing = 0;
    for (const auto& chunk : update::chunk_package(as_span(new_bytes)))
        if (!held.contains(chunk.hash))
            missing += chunk.length;
    return missing;
}

TEST_P(AppImageChunkUpdate, the_new_image_is_assembled_verified_and_installed_byte_for_byte)
{
    const ChunkWay way = GetParam();
    const fs::path& old_image = old_package;
    const fs::path& new_image = new_package;
    // The map as the release tool writes it.
    const fs::path blockmap = root / "new.blockmap";
    std::vector<std::string> release_tool = {
        test_support::paths::release_tool, "blockmap", "--package", new_image.string(), "--output", blockmap.string()};
    if (way.file_deltas)
        release_tool.insert(release_tool.end(), {"--delta-from", old_image.string()});
    ASSERT_EQ(run(release_tool), 0);

    const std::string signature = sign(new_image, root / "new.minisig");
    std::optional<test_support::TestServer> served;
    test_support::TestServer& feed = start_feed(
        served,
        feed_routes("0.3.0", signature, new_image, blockmap, {{"ranges", way.ranges}, {"oneRange", way.one_range}}));

    Launched app({installed.string()}, env, root, root, mark);
    auto old_server = wait_server(mark, start_timeout);
    ASSERT_TRUE(old_server) << "the old image started no server\n" << app.stderr_text();
    const fs::path old_mount = old_server->environment["APPDIR"];
    const pid_t old_shell = old_server->parent;
    ASSERT_TRUE(wait_window(old_shell, "Tallyvox", start_timeout)) << app.stderr_text();
    auto prompt = wait_window(old_shell, "Update available", start_timeout);
    ASSERT_TRUE(prompt) << "feed requests: " << nlohmann::json(feed.requests()).dump() << "\n" << app.stderr_text();

    const Replacement replaced = accept_update(*prompt, feed, old_mount, false);
    ASSERT_TRUE(replaced.seen) << "the AppImage was not replaced\n" << app.stderr_text();
    EXPECT_TRUE(read_bytes(installed) == new_bytes) << "the installed file holds the new image byte for byte";
    EXPECT_EQ(fs::status(installed).permissions(), fs::perms(0755));

    EXPECT_EQ(app.wait_exit(exit_timeout), 0) << app.stderr_text();
    auto new_server = wait_server(mark, start_timeout, old_server->pid);
    ASSERT_TRUE(new_server) << "the new image started no server\n" << app.stderr_text();
    EXPECT_EQ(read_bytes(fs::path(new_server->environment["APPDIR"]) / "update-image"), "new\n");
    auto window = wait_window(new_server->parent, "Tallyvox", start_timeout);
    ASSERT_TRUE(window) << app.stderr_text();
    shelltest::close_window(window->id);
    EXPECT_TRUE(wait_marked_gone(mark, 30s).empty());
    EXPECT_TRUE(mounts_below(root).empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);

    // What the server was asked for and what it sent.
    std::vector<std::string> asked;
    for (const auto& request : feed.requests())
        asked.push_back(request.at("path").get<std::string>() +
                        (request.at("headers").contains("range") ? " ranges" : ""));
    const std::string map_path = package_path + ".blockmap";
    std::uint64_t package_bytes = 0;
    for (const auto& answer : feed.wait_sent(asked.size())) {
        if (answer.at("path") != package_path)
            continue;
        // A whole body that came back to a request for ranges is broken off at
        // its head: the server counts what it wrote before it saw the close.
        if (way.ranges && answer.at("status") != 206) {
            EXPECT_TRUE(answer.value("aborted", false)) << answer.dump();
            continue;
        }
        package_bytes += answer.at("bytes").get<std::uint64_t>();
    }
    // The new shell asks the feed too, unless its window was closed first.
    if (asked.back() == "/updates/latest.json" && asked.size() > 1)
        asked.pop_back();
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked[0], "/updates/latest.json");
    EXPECT_EQ(asked[1], map_path);
    // Then ranges: first a request for several (or the one run there is),
    // then, from a host of one range a request, one request a range.
    std::size_t ranged = 0;
    for (std::size_t i = 2; i < asked.size(); ++i)
        ranged += asked[i] == package_path + " ranges";
    if (way.ranges) {
        EXPECT_EQ(ranged, asked.size() - 2) << nlohmann::json(asked).dump();
        if (*way.one_range == '\0') {
            EXPECT_LE(ranged, 6u) << "at most one request a run, all at once";
        }
        // The new image differs from the old one by a file and the tables
        // after it: a few chunks of the 33 MiB.
        EXPECT_LT(package_bytes * 10, new_bytes.size()) << package_bytes << " bytes of the package sent";
        if (way.file_deltas) {
            // Without the deltas, the chunks of the executable's new last
            // block would have travelled as well.
            EXPECT_LT(package_bytes, bytes_missing_without_deltas(old_image, new_image))
                << package_bytes << " bytes of the package sent";
        }
    } else {
        EXPECT_EQ(asked.back(), package_path) << nlohmann::json(asked).dump();
        EXPECT_GE(ranged, 1u);
        EXPECT_LE(ranged, 2u) << "several ranges, then one, then the whole package";
        EXPECT_EQ(ranged, asked.size() - 3) << nlohmann::json(asked).dump();
        EXPECT_GE(package_bytes, new_bytes.size()) << "the whole package after the refused ranges";
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, AppImageChunkUpdate,
                         ::testing::Values(ChunkWay{"answering_ranges", true}, ChunkWay{"ignoring_ranges", false},
                                           ChunkWay{"one_range_a_request_whole_body", true, "whole"},
                                           ChunkWay{"one_range_a_request_416", true, "416"},
                                           ChunkWay{"answering_ranges_with_file_deltas", true, "", true},
                                           ChunkWay{"one_range_a_request_with_file_deltas", true, "whole", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
