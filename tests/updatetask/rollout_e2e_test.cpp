// A staged rollout end to end: the real executable asks a loopback HTTPS feed
// whose manifest rolls 0.3.0 out to a share of installations, each start in a
// mount namespace of its own with a machine id of the test's bind-mounted over
// the machine's. Whether the prompt comes is what the user sees of the share.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "config/context.h"
#include "harness.h"
#include "tests/support/machine_id.h"
#include "tests/support/poll.h"
#include "tests/support/test_servers.h"
#include "update/rollout.h"

using namespace shelltest;

namespace {

constexpr auto start_timeout = 60s;
constexpr auto exit_timeout = 20s;
// How long a task that has nothing to show is given to show it anyway.
constexpr auto quiet_wait = 2500ms;
constexpr std::uint16_t feed_port = test_support::paths::feed_port;
constexpr const char* feed_path = "/updates/latest.json";
constexpr const char* offered = "0.3.0";

#define NEEDS_MACHINE_ID_NAMESPACE()                                                   \
    do {                                                                               \
        if (auto why = test_support::machine_id_namespace_unavailable(); !why.empty()) \
            GTEST_SKIP() << why;                                                       \
    } while (false)

// Machine ids as systemd writes them: 32 lower-case hex digits and a line feed.
std::vector<std::string> made_up_ids(std::size_t count)
{
    std::mt19937_64 random(2026);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
        char text[33];
        std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                      static_cast<unsigned long long>(random()));
        ids.emplace_back(text);
    }
    return ids;
}

// Whether the rollout's own decision puts `id` inside a share of 50.
bool inside_half(const std::string& id)
{
    return update::rollout_position(id, config::application_identifier, base::Version::parse(offered).value()) < 50;
}

class RolloutRun : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path appimage = tmp.path() / "apps" / "Tallyvox.AppImage";
    Record record{tmp.path() / "record.jsonl"};
    std::optional<test_support::TestServer> feed;

    void SetUp() override
    {
        fs::create_directories(home);
        fs::create_directories(appimage.parent_path());
        make_dev_runtime(tmp.path() / "runtime");
        // The installed copy is never replaced here: no prompt is answered.
        std::ofstream(appimage) << "#!/bin/sh\n";
        fs::permissions(appimage, fs::perms::owner_all);
    }
    void TearDown() override { record.kill_servers(); }

    // A feed offering 0.3.0 with `rollout`, and `previous` when given.
    void serve(const nlohmann::json& rollout, const std::optional<nlohmann::json>& previous = std::nullopt)
    {
        const std::string base = "https://127.0.0.1:" + std::to_string(feed_port);
        nlohmann::json manifest = {
            {"version", offered},
            {"pub_date", "2026-12-01T12:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", base + "/pkg/Tallyvox-0.3.0.AppImage"}, {"signature", "c2lnbmF0dXJl"}}}}},
            {"rollout", rollout},
        };
        if (previous)
            manifest["previous"] = *previous;
        const nlohmann::json routes = {
            {feed_path, {{"body", manifest.dump()}, {"headers", {{"Content-Type", "application/json"}}}}}};
        // One server for the whole case: the port is fixed, and giving it up
        // between two manifests would only make the next start wait for it.
        if (feed)
            feed->set_routes(routes);
        else
            test_support::start_on_fixed_port(feed, {.routes = routes, .port = feed_port}, 120s);
    }

    fs::path id_file(const std::string& name, const std::string& contents)
    {
        const fs::path file = tmp.path() / ("machine-id-" + name);
        std::ofstream(file, std::ios::binary) << contents;
        return file;
    }

    Environment env()
    {
        const auto& certs = test_support::certificates();
        fs::create_directories(certs.directory / "no-other-roots");
        Environment e = shell_environment(home);
        e.set("FIXTURE_RECORD", record.file().string())
            .set("RUNTIME_DIR", (tmp.path() / "runtime").string())
            .set("APPIMAGE", appimage.string())
            .set("APPDIR", fs::canonical(test_support::paths::update_feed_shell).parent_path().string())
            .set("SSL_CERT_FILE", certs.ca.string())
            .set("SSL_CERT_DIR", (certs.directory / "no-other-roots").string());
        return e;
    }

    std::size_t feed_requests() const { return feed ? feed->requests().size() : 0; }

    // Starts the shell seeing `etc` as /etc/machine-id and `dbus` as
    // /var/lib/dbus/machine-id, and says whether it asked to update.
    bool prompted(const fs::path& etc, const fs::path& dbus)
    {
        const std::size_t asked_before = feed_requests();
        const auto argv = test_support::with_machine_id_files(etc, dbus, {test_support::paths::update_feed_shell});
        Child shell = start_shell(argv.front(), env(), tmp.path(), {argv.begin() + 1, argv.end()});
        EXPECT_TRUE(wait_window(shell.pid(), "Tallyvox", start_timeout)) << shell.stderr_text();
        EXPECT_TRUE(test_support::poll_until(start_timeout, 20ms, [&] { return feed_requests() > asked_before; }))
            << "the feed was not asked; " << shell.stderr_text();
        bool asked = wait_window(shell.pid(), "Update available", quiet_wait).has_value();
        EXPECT_TRUE(shell.running()) << shell.stderr_text();
        if (auto main_window = wait_window(shell.pid(), "Tallyvox", 0ms))
            close_window(main_window->id);
        EXPECT_EQ(shell.wait_exit(exit_timeout), 0) << shell.stderr_text();
        return asked;
    }
    bool prompted(const fs::path& both) { return prompted(both, both); }
};

}  // namespace

TEST_F(RolloutRun, at_0_no_installation_is_asked_and_at_100_every_one_is)
{
    NEEDS_MACHINE_ID_NAMESPACE();
    const auto id = id_file("one", made_up_ids(1).front() + "\n");
    serve({{"percent", 0}});
    EXPECT_FALSE(prompted(id));
    serve({{"percent", 100}});
    EXPECT_TRUE(prompted(id));
}

TEST_F(RolloutRun, at_50_a_dozen_machines_get_both_answers_and_each_keeps_its_own_at_its_next_start)
{
    NEEDS_MACHINE_ID_NAMESPACE();
    const auto ids = made_up_ids(12);
    std::size_t expected_inside = 0;
    for (const auto& id : ids)
        expected_inside += inside_half(id) ? 1 : 0;
    ASSERT_GT(expected_inside, 0u);
    ASSERT_LT(expected_inside, ids.size());

    serve({{"percent", 50}});
    std::size_t asked = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        const auto file = id_file(std::to_string(i), ids[i] + "\n");
        const bool first = prompted(file);
        EXPECT_EQ(prompted(file), first) << "the next start answers alike";
        EXPECT_EQ(first, inside_half(ids[i])) << "the shell decides as the rollout's own function does";
        asked += first ? 1 : 0;
    }
    EXPECT_EQ(asked, expected_inside);
}

TEST_F(RolloutRun, a_schedule_that_has_not_started_offers_nothing)
{
    NEEDS_MACHINE_ID_NAMESPACE();
    // Far enough out to be past the end of the system clock's nanoseconds.
    serve({{"start", "2999-01-01T00:00:00Z"}, {"days", 7}});
    EXPECT_FALSE(prompted(id_file("one", made_up_ids(1).front() + "\n")));
}

TEST_F(RolloutRun, without_a_well_formed_machine_id_nothing_is_offered_at_99)
{
    NEEDS_MACHINE_ID_NAMESPACE();
    serve({{"percent", 99}});
    EXPECT_FALSE(prompted(id_file("empty", "")));
    EXPECT_FALSE(prompted(id_file("uninitialized", "uninitialized\n")));
}

TEST_F(RolloutRun, an_empty_etc_machine_id_falls_back_to_the_dbus_one)
{
    NEEDS_MACHINE_ID_NAMESPACE();
    if (!fs::exists("/var/lib/dbus/machine-id"))
        GTEST_SKIP() << "this machine has no /var/lib/dbus/machine-id to bind a test id over";
    std::optional<std::string> inside, outside;
    for (const auto& id : made_up_ids(40))
        (inside_half(id) ? inside : outside) = id;
    ASSERT_TRUE(inside && outside);
    serve({{"percent", 50}});
    const auto empty = id_file("empty", "");
    const auto in = id_file("inside", *inside + "\n"), out = id_file("outside", *outside + "\n");
    EXPECT_TRUE(prompted(empty, in));
    // A well-formed /etc/machine-id is the one that counts.
    EXPECT_FALSE(prompted(out, in));
}

TEST_F(RolloutRun, a_held_back_installation_is_asked_about_the_previous_release_only_when_it_is_newer)
{
    NEEDS_MACHINE_ID_NAMESPACE();
    const auto id = id_file("one", made_up_ids(1).front() + "\n");
    auto previous = [](const char* version) {
        return nlohmann::json{{"version", version},
                              {"platforms",
                               {{"linux-x86_64",
                                 {{"url", "https://127.0.0.1:" + std::to_string(feed_port) + "/pkg/old.AppImage"},
                                  {"signature", "c2lnbmF0dXJl"}}}}}};
    };
    serve({{"percent", 0}}, previous("0.2.6"));
    EXPECT_TRUE(prompted(id));
    serve({{"percent", 0}}, previous("0.2.4"));
    EXPECT_FALSE(prompted(id));
}
