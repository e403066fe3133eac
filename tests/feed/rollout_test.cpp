// The rollout decision: which installations a share reaches, run over a fleet
// of made-up machines through the same functions the checker calls.
#include "update/rollout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using update::OfferedRelease;

// Large enough for the tolerances below: at 50% the standard deviation of the measured share is
// about 0.16 percentage points, so 0.5 is roughly three of them.
constexpr std::size_t fleet_size = 100'000;
constexpr std::string_view app = "quillmoor.tallyvox";
// A fixed moment handed to the functions as the current time, so the results do not depend on when
// the tests run.
const std::chrono::sys_seconds t0{std::chrono::seconds(1'800'000'000)};

// For literals in these tests only: value() throws on text that does not parse, which fails the
// test.
base::Version version(std::string_view text)
{
    return base::Version::parse(text).value();
}

// Machine ids as systemd writes them: 128 random bits in lower-case hex.
const std::vector<std::string>& fleet()
{
    // Built on the first call and kept until the program ends, so the tests share one fleet and
    // may hold references into it.
    static const std::vector<std::string> ids = [] {
        // The fixed seed gives the same sequence on each run, so a share that is within its
        // tolerance once stays within it.
        std::mt19937_64 random(26);
        std::vector<std::string> made;
        made.reserve(fleet_size);
        for (std::size_t i = 0; i < fleet_size; ++i) {
            // Two groups of 16 digits and the terminating zero. The `%016` pads small numbers, so
            // that an id does not come out shorter than 32 digits.
            char text[33];
            std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                          static_cast<unsigned long long>(random()));
            made.emplace_back(text);
        }
        return made;
    }();
    return ids;
}

update::ReleaseManifest manifest_with(std::optional<update::Rollout> rollout, std::string_view offered = "0.3.0")
{
    update::ReleaseManifest manifest;
    manifest.version = version(offered);
    manifest.rollout = std::move(rollout);
    return manifest;
}

// The share of the fleet that is offered the top-level release.
double offered_share(const update::ReleaseManifest& manifest, Clock::time_point now)
{
    // Previous and Nothing both count as not offered. The result is a percentage from 0 to 100.
    std::size_t offered = 0;
    for (const auto& id : fleet())
        if (update::choose_offered_release(manifest, {.machine_id = id, .app_identifier = app}, now) ==
            OfferedRelease::Release)
            ++offered;
    // With no machine or the whole fleet counted this gives exactly 0.0 or 100.0, which is why
    // tests may compare those two with EXPECT_EQ.
    return 100.0 * static_cast<double>(offered) / static_cast<double>(fleet_size);
}

TEST(RolloutFleet, a_percent_reaches_that_share_of_the_fleet)
{
    for (double percent : {1.0, 10.0, 50.0, 90.0}) {
        const double share = offered_share(manifest_with(update::Rollout{.percent = percent}), t0);
        EXPECT_NEAR(share, percent, 0.5) << "at " << percent << "%";
    }
}

TEST(RolloutFleet, none_at_0_and_all_at_100_or_without_a_rollout)
{
    EXPECT_EQ(offered_share(manifest_with(update::Rollout{.percent = 0.0}), t0), 0.0);
    EXPECT_EQ(offered_share(manifest_with(update::Rollout{.percent = 100.0}), t0), 100.0);
    EXPECT_EQ(offered_share(manifest_with(std::nullopt), t0), 100.0);
}

TEST(RolloutFleet, a_schedule_grows_from_none_at_its_start_to_all_at_its_end)
{
    // The share grows in a straight line by 10 percentage points a day: 10 after one day, 50 after
    // five, 100 from day ten on.
    const update::Rollout ten_days{.schedule = update::RolloutSchedule{.start = t0, .days = 10}};
    const auto manifest = manifest_with(ten_days);
    // Before the start the elapsed time is negative; the share must stay at 0.
    EXPECT_EQ(offered_share(manifest, t0 - 24h), 0.0) << "not started";
    EXPECT_EQ(offered_share(manifest, t0), 0.0) << "just started";
    EXPECT_NEAR(offered_share(manifest, t0 + 5 * 24h), 50.0, 0.5) << "halfway";
    EXPECT_NEAR(offered_share(manifest, t0 + 24h), 10.0, 0.5) << "after one day of ten";
    EXPECT_EQ(offered_share(manifest, t0 + 10 * 24h), 100.0) << "at its end";
    EXPECT_EQ(offered_share(manifest, t0 + 400 * 24h), 100.0) << "long after";

    // Starts beyond the clock's nanoseconds (which end in 2262), either way.
    const auto far_out =
        update::Rollout{.schedule = update::RolloutSchedule{
                            .start = std::chrono::sys_days(std::chrono::year(2999) / 1 / 1), .days = 7}};
    EXPECT_EQ(offered_share(manifest_with(far_out), t0), 0.0);
    const auto long_ago =
        update::Rollout{.schedule = update::RolloutSchedule{
                            .start = std::chrono::sys_days(std::chrono::year(1000) / 1 / 1), .days = 7}};
    EXPECT_EQ(offered_share(manifest_with(long_ago), t0), 100.0);

    // With a percent as well, the smaller share applies: 0 halts the schedule.
    auto halted = ten_days;
    // The schedule alone would give 90% after nine days, but the smaller value, 0, wins.
    halted.percent = 0;
    EXPECT_EQ(offered_share(manifest_with(halted), t0 + 9 * 24h), 0.0);
    auto capped = ten_days;
    capped.percent = 20;
    // After nine days the cap decides, min(90, 20) = 20; after one day the schedule does, min(10,
    // 20) = 10.
    EXPECT_NEAR(offered_share(manifest_with(capped), t0 + 9 * 24h), 20.0, 0.5);
    EXPECT_NEAR(offered_share(manifest_with(capped), t0 + 24h), 10.0, 0.5);
}

TEST(RolloutFleet, a_machine_keeps_its_answer_for_a_version)
{
    const auto manifest = manifest_with(update::Rollout{.percent = 50.0});
    const update::Rollout rollout{.percent = 50.0};
    // Every 97th machine, 1031 of them, is enough to check a rule that must hold for each one.
    for (std::size_t i = 0; i < fleet_size; i += 97) {
        const update::RolloutInstallation who{.machine_id = fleet()[i], .app_identifier = app};
        const double position = update::rollout_position(fleet()[i], app, manifest.version);
        EXPECT_EQ(update::rollout_position(fleet()[i], app, manifest.version), position);
        // A plain percent has no time in it, so a day later the answer must be the same.
        EXPECT_EQ(update::inside_rollout(rollout, who, manifest.version, t0),
                  update::inside_rollout(rollout, who, manifest.version, t0 + 24h));
        // The comparison is strict: a machine at exactly 50.0 is outside. With positions from 0 up
        // to but not including 100, a share of 0 reaches nobody and 100 reaches everybody.
        EXPECT_EQ(update::choose_offered_release(manifest, who, t0) == OfferedRelease::Release, position < 50.0);
    }
}

// Pearson's r of the positions of the same machines under two versions.
TEST(RolloutFleet, the_positions_under_two_versions_are_uncorrelated)
{
    // If the positions were related, the same machines would be among the first to get each new
    // version.
    const auto first = version("0.3.0"), second = version("0.3.1");
    double sum_x = 0, sum_y = 0, sum_xx = 0, sum_yy = 0, sum_xy = 0;
    for (const auto& id : fleet()) {
        const double x = update::rollout_position(id, app, first), y = update::rollout_position(id, app, second);
        ASSERT_GE(x, 0.0);
        ASSERT_LT(x, 100.0);
        sum_x += x;
        sum_y += y;
        sum_xx += x * x;
        sum_yy += y * y;
        sum_xy += x * y;
    }
    const double n = fleet_size;
    const double r =
        (n * sum_xy - sum_x * sum_y) / (std::sqrt(n * sum_xx - sum_x * sum_x) * std::sqrt(n * sum_yy - sum_y * sum_y));
    // For independent positions r strays from 0 by about 1 / sqrt(100000), or 0.003, so 0.02
    // leaves ample room for chance.
    EXPECT_LT(std::abs(r), 0.02) << "r = " << r;
}

TEST(RolloutFleet, another_application_places_the_same_machines_elsewhere)
{
    // The key keeps one application's early share from being another's.
    std::size_t same = 0;
    const auto offered = version("0.3.0");
    for (std::size_t i = 0; i < 10'000; ++i)
        if ((update::rollout_position(fleet()[i], app, offered) < 10) ==
            (update::rollout_position(fleet()[i], "example.other-application", offered) < 10))
            ++same;
    // Independent answers agree for 0.9 * 0.9 + 0.1 * 0.1 = 82% of machines.
    EXPECT_NEAR(static_cast<double>(same) / 10'000, 0.82, 0.02);
    // An identifier too short to be a key is hashed into one.
    const double short_key = update::rollout_position(fleet()[0], "a.b", offered);
    EXPECT_GE(short_key, 0.0);
    EXPECT_LT(short_key, 100.0);
    // The two identifiers differ in one letter; equal positions would mean that the short key was
    // ignored.
    EXPECT_NE(short_key, update::rollout_position(fleet()[0], "a.c", offered));
}

TEST(Rollout, a_machine_without_an_id_is_held_back_until_the_share_is_100)
{
    const auto offered = version("0.3.0");
    // Without an id there is no position to compare with the share, so only a full share can
    // include this machine.
    const update::RolloutInstallation nobody{.machine_id = std::nullopt, .app_identifier = app};
    for (double percent : {0.0, 1.0, 50.0, 99.0, 99.999})
        EXPECT_FALSE(update::inside_rollout({.percent = percent}, nobody, offered, t0)) << percent;
    EXPECT_TRUE(update::inside_rollout({.percent = 100.0}, nobody, offered, t0));
    const update::Rollout schedule{.schedule = update::RolloutSchedule{.start = t0, .days = 2}};
    // 47 of 48 hours is about 97.9%, still short of the full share that the next line reaches.
    EXPECT_FALSE(update::inside_rollout(schedule, nobody, offered, t0 + 47h));
    EXPECT_TRUE(update::inside_rollout(schedule, nobody, offered, t0 + 48h));
}

TEST(Rollout, outside_the_share_the_previous_release_is_chosen_when_there_is_one)
{
    // A share of 0 puts the machine outside whatever its position, so the test does not depend on
    // which machine is first in the fleet.
    auto manifest = manifest_with(update::Rollout{.percent = 0.0});
    const update::RolloutInstallation who{.machine_id = fleet()[0], .app_identifier = app};
    EXPECT_EQ(update::choose_offered_release(manifest, who, t0), OfferedRelease::Nothing);
    manifest.previous.emplace().version = version("0.2.9");
    EXPECT_EQ(update::choose_offered_release(manifest, who, t0), OfferedRelease::Previous);
    // At 100 the release is chosen even though a previous one is now present.
    manifest.rollout->percent = 100;
    EXPECT_EQ(update::choose_offered_release(manifest, who, t0), OfferedRelease::Release);
}

TEST(MachineId, only_32_hexadecimal_digits_and_one_line_feed_are_an_id)
{
    const std::string id = "0123456789abcdef0123456789abcdef";
    // Besides the two accepted endings, rows try 31 and 33 digits, a second line feed and a
    // leading space. The hyphen row has exactly 32 characters, so it must fail on the hyphen and
    // not on its length.
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {id + "\n", id},
        {id, id},
        {"0123456789ABCDEF0123456789ABCDEF\n", id},  // read in lower case
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"uninitialized\n", std::nullopt},  // systemd's mark before the first boot ends
        {id.substr(1) + "\n", std::nullopt},
        {id + "0\n", std::nullopt},
        {id + "\n\n", std::nullopt},
        {" " + id + "\n", std::nullopt},
        {"0123456789abcdef-0123456789abcde\n", std::nullopt},
        {std::string(32, 'g') + "\n", std::nullopt},
    };
    for (const auto& [text, expected] : rows)
        EXPECT_EQ(update::parse_machine_id(text), expected) << '"' << text << '"';
}

TEST(MachineId, the_first_readable_well_formed_file_gives_the_id)
{
    test_support::TempDir dir;
    const auto etc = dir.path() / "etc-machine-id", dbus = dir.path() / "dbus-machine-id";
    // The order is the preference: the second file counts only when the first gives no id.
    const std::filesystem::path files[] = {etc, dbus};
    const std::string first = "11111111111111111111111111111111", second = "22222222222222222222222222222222";

    EXPECT_EQ(update::read_machine_id(files), std::nullopt) << "neither exists";
    test_support::write_file(dbus, second + "\n");
    EXPECT_EQ(update::read_machine_id(files), second) << "only the second exists";
    test_support::write_file(etc, "");
    EXPECT_EQ(update::read_machine_id(files), second) << "the first is empty";
    test_support::write_file(etc, first + "\n");
    EXPECT_EQ(update::read_machine_id(files), first);
    // The text begins with 32 valid digits, so a reader that cut it off there would wrongly accept
    // it.
    test_support::write_file(etc, first + std::string(4096, '1'));
    EXPECT_EQ(update::read_machine_id(files), second) << "the first is too long";
    // The file has to go before a directory can take its path. The first file is still too long,
    // so neither path gives an id now.
    std::filesystem::remove(dbus);
    std::filesystem::create_directory(dbus);
    EXPECT_EQ(update::read_machine_id(files), std::nullopt) << "a directory is no id";
}

}  // namespace
