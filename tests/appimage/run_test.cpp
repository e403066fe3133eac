// Starting an AppImage: through a FUSE mount, through the extract-and-run cache,
// and with the file replaced underneath a running instance, as an update does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "tests/appimage/support.h"
#include "tests/support/poll.h"

namespace appimage_test {
namespace {

std::vector<std::string> entries_of(const fs::path& dir)
{
    std::vector<std::string> names;
    if (fs::exists(dir))
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class AppImageRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_appdir(scratch / "AppDir", "first");
        make_appimage(scratch / "AppDir", image);
        fs::create_directories(runtime_dir);
        fs::create_directories(cache);
    }

    std::map<std::string, std::string> environment(const std::string& record, bool extract = false) const
    {
        return {{"RECORD", (scratch / record).string()},
                {"XDG_RUNTIME_DIR", runtime_dir.string()},
                {"XDG_CACHE_HOME", cache.string()},
                {"APPIMAGE_EXTRACT_AND_RUN", extract ? "1" : ""},
                // Inherited from the instance that relaunches after an update: replaced.
                {"APPIMAGE", "/stale/Old.AppImage"},
                {"APPDIR", "/stale/mount"},
                {"ARGV0", "stale"}};
    }

    // Holds one subdirectory per extracted image. It is not created by SetUp, so its absence shows
    // that no extraction took place.
    fs::path entries_dir() const { return cache / "tallyvox/appimage"; }

    Scratch scratch;
    fs::path image = scratch / "Tallyvox-1.0.0-x86_64.AppImage";
    fs::path runtime_dir = scratch / "run";
    fs::path cache = scratch / "cache";
    // Where the started instances' output and errors go.
    fs::path streams = scratch / "streams";
};

TEST_F(AppImageRun, mounted_image_runs_apprun_with_the_variables_arguments_and_status_and_leaves_no_mount)
{
    REQUIRE_FUSE();
    auto env = environment("record");
    env["EXIT_CODE"] = "7";
    const auto outcome = run({.argv = {image.string(), "one", "two words", "", "--flag"}, .environment = with(env)});

    EXPECT_EQ(outcome.status, 7) << outcome.err;
    EXPECT_EQ(outcome.out, "out from AppRun\n");
    EXPECT_EQ(outcome.err, "err from AppRun\n");
    const auto record = read_record(scratch / "record");
    EXPECT_EQ(record.values.at("APPIMAGE"), image.string());
    EXPECT_EQ(record.values.at("ARGV0"), image.string());
    EXPECT_EQ(record.values.at("MARKER"), "first");
    const fs::path appdir = record.values.at("APPDIR");
    EXPECT_EQ(appdir.parent_path(), runtime_dir);
    EXPECT_TRUE(appdir.filename().string().starts_with(".mount_Tallyv-")) << appdir;
    EXPECT_EQ(record.args, (std::vector<std::string>{"one", "two words", "", "--flag"}));

    EXPECT_FALSE(fs::exists(appdir)) << "mount point left behind";
    EXPECT_FALSE(is_mounted(appdir));
    EXPECT_TRUE(entries_of(runtime_dir).empty());
    EXPECT_FALSE(fs::exists(entries_dir())) << "the FUSE path extracted anyway";
}

// Without XDG_RUNTIME_DIR the mount point's parent is the system temporary
// directory, read as the shell's installer reads TMPDIR: a value that is not
// text counts as unset, which means /tmp.
TEST_F(AppImageRun, the_mount_point_lies_in_tmpdir_read_as_the_installer_reads_it)
{
    REQUIRE_FUSE();
    const fs::path text_dir = scratch / "tmp";
    const fs::path bytes_dir = scratch / "tmp-\xff";
    fs::create_directories(text_dir);
    fs::create_directories(bytes_dir);
    const struct {
        fs::path tmpdir;
        fs::path parent;
    } rows[] = {
        {text_dir, text_dir},
        {bytes_dir, "/tmp"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tmpdir.string());
        auto env = environment("record-tmpdir");
        env["XDG_RUNTIME_DIR"] = "";
        env["TMPDIR"] = row.tmpdir.string();
        fs::remove(scratch / "record-tmpdir");
        const auto outcome = run({.argv = {image.string()}, .environment = with(env)});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const fs::path appdir = read_record(scratch / "record-tmpdir").values.at("APPDIR");
        EXPECT_EQ(appdir.parent_path(), row.parent) << appdir;
        EXPECT_FALSE(fs::exists(appdir)) << "mount point left behind";
    }
}

// Either way of running (FUSE here, extraction without it) sets the same variables.
TEST_F(AppImageRun, argv0_is_passed_as_given_and_appimage_is_the_resolved_file)
{
    fs::create_symlink(image, scratch / "link.AppImage");
    const auto relative =
        run({.argv = {"./link.AppImage"}, .environment = with(environment("record")), .cwd = scratch.path()});
    ASSERT_EQ(relative.status, 0) << relative.err;
    const auto record = read_record(scratch / "record");
    EXPECT_EQ(record.values.at("ARGV0"), "./link.AppImage");
    EXPECT_EQ(record.values.at("APPIMAGE"), image.string());
}

TEST_F(AppImageRun, termination_signal_reaches_apprun_and_the_mount_goes_afterwards)
{
    REQUIRE_FUSE();
    auto env = environment("record");
    env["WAIT_FOR"] = (scratch / "never").string();
    Child child = start({.argv = {image.string()}, .environment = with(env)}, streams);
    ASSERT_TRUE(wait_for_file(scratch / "record"));
    const fs::path appdir = read_record(scratch / "record").values.at("APPDIR");
    ASSERT_TRUE(is_mounted(appdir));
    kill(child.pid(), SIGTERM);
    const auto outcome = ended(child);
    EXPECT_EQ(outcome.status, 5) << "AppRun's own answer to SIGTERM, passed on";
    EXPECT_EQ(read_record(scratch / "record").values.at("SIGNAL"), "TERM");
    EXPECT_FALSE(is_mounted(appdir));
    EXPECT_FALSE(fs::exists(appdir));
}

TEST_F(AppImageRun, apprun_killed_by_a_signal_ends_the_runtime_by_the_same_signal)
{
    REQUIRE_FUSE();
    auto env = environment("record");
    env["WAIT_FOR"] = (scratch / "never").string();
    Child child = start({.argv = {image.string()}, .environment = with(env)}, streams);
    ASSERT_TRUE(wait_for_file(scratch / "record"));
    const auto record = read_record(scratch / "record");
    kill(std::stoi(record.values.at("PID")), SIGKILL);
    const auto outcome = ended(child);
    EXPECT_EQ(outcome.signal, SIGKILL);
    EXPECT_FALSE(fs::exists(record.values.at("APPDIR")));
}

TEST_F(AppImageRun, replaced_file_keeps_the_running_mount_and_a_new_start_runs_the_new_image)
{
    REQUIRE_FUSE();
    auto env = environment("old-record");
    env["WAIT_FOR"] = (scratch / "go").string();
    Child old_instance = start({.argv = {image.string()}, .environment = with(env)}, streams);
    ASSERT_TRUE(wait_for_file(scratch / "old-record"));

    // What the installer does: the new file completed beside the old one, then renamed over it.
    make_appdir(scratch / "AppDir2", "second");
    make_appimage(scratch / "AppDir2", scratch / "next.AppImage");
    fs::rename(scratch / "next.AppImage", image);

    const auto fresh = run({.argv = {image.string(), "again"}, .environment = with(environment("new-record"))});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    const auto new_record = read_record(scratch / "new-record");
    EXPECT_EQ(new_record.values.at("MARKER"), "second");
    EXPECT_EQ(new_record.values.at("APPIMAGE"), image.string());
    EXPECT_EQ(new_record.args, std::vector<std::string>{"again"});

    write_text(scratch / "go", "");
    const auto old_outcome = ended(old_instance);
    EXPECT_EQ(old_outcome.status, 0) << old_outcome.err;
    const auto old_record = read_record(scratch / "old-record");
    EXPECT_EQ(old_record.values.at("AFTER"), "first") << "the running instance must keep reading its own image";
    EXPECT_NE(old_record.values.at("APPDIR"), new_record.values.at("APPDIR"));
    EXPECT_TRUE(entries_of(runtime_dir).empty());
}

// /dev/fuse replaced by /dev/null in a private mount namespace: the mount fails
// and the runtime extracts instead, without a word about it.
TEST_F(AppImageRun, failed_fuse_mount_falls_back_to_extract_and_run_silently)
{
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 || access("/dev/fuse", F_OK) != 0)
        GTEST_SKIP() << "needs root, unshare and /dev/fuse to stage a failing mount";
    const auto outcome = run({.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                       "mount --bind /dev/null /dev/fuse && exec \"$0\" \"$@\"", image.string(), "x"},
                              .environment = with(environment("record"))});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "err from AppRun\n");
    const auto record = read_record(scratch / "record");
    EXPECT_EQ(fs::path(record.values.at("APPDIR")).parent_path(), entries_dir());
    EXPECT_EQ(record.values.at("MARKER"), "first");
    EXPECT_EQ(record.args, std::vector<std::string>{"x"});
    EXPECT_TRUE(entries_of(runtime_dir).empty()) << "mount point left behind";
}

TEST_F(AppImageRun, extract_and_run_extracts_once_reuses_the_entry_and_prunes_older_images)
{
    const auto first = run({.argv = {image.string(), "a b"}, .environment = with(environment("record1", true))});
    ASSERT_EQ(first.status, 0) << first.err;
    const auto record = read_record(scratch / "record1");
    const fs::path entry = record.values.at("APPDIR");
    EXPECT_EQ(entry.parent_path(), entries_dir());
    EXPECT_EQ(record.values.at("APPIMAGE"), image.string());
    EXPECT_EQ(record.values.at("ARGV0"), image.string());
    EXPECT_EQ(record.values.at("MARKER"), "first");
    EXPECT_EQ(record.args, std::vector<std::string>{"a b"});
    EXPECT_EQ(entries_of(entries_dir()), std::vector<std::string>{entry.filename().string()});
    EXPECT_TRUE(entries_of(runtime_dir).empty()) << "the forced path must not mount";

    // Reused: the same directory, not extracted anew. A leftover of an
    // extraction that crashed is cleared on the way.
    struct stat before, after;
    ASSERT_EQ(stat(entry.c_str(), &before), 0);
    fs::create_directories(entries_dir() / ".tmp-crashed-AbCdEf/usr");
    const auto second = run({.argv = {image.string()}, .environment = with(environment("record2", true))});
    ASSERT_EQ(second.status, 0) << second.err;
    ASSERT_EQ(stat(entry.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read_record(scratch / "record2").values.at("APPDIR"), entry.string());
    EXPECT_EQ(entries_of(entries_dir()), std::vector<std::string>{entry.filename().string()});

    // A newer image gets its own entry and the older one goes.
    make_appdir(scratch / "AppDir2", "second");
    make_appimage(scratch / "AppDir2", image);
    const auto third = run({.argv = {image.string()}, .environment = with(environment("record3", true))});
    ASSERT_EQ(third.status, 0) << third.err;
    const fs::path new_entry = read_record(scratch / "record3").values.at("APPDIR");
    EXPECT_NE(new_entry, entry);
    EXPECT_EQ(read_record(scratch / "record3").values.at("MARKER"), "second");
    EXPECT_EQ(entries_of(entries_dir()), std::vector<std::string>{new_entry.filename().string()});
}

TEST_F(AppImageRun, extract_and_run_keeps_an_entry_a_running_instance_uses)
{
    auto env = environment("old-record", true);
    env["WAIT_FOR"] = (scratch / "go").string();
    Child old_instance = start({.argv = {image.string()}, .environment = with(env)}, streams);
    ASSERT_TRUE(wait_for_file(scratch / "old-record"));
    const fs::path old_entry = read_record(scratch / "old-record").values.at("APPDIR");

    make_appdir(scratch / "AppDir2", "second");
    make_appimage(scratch / "AppDir2", scratch / "next.AppImage");
    fs::rename(scratch / "next.AppImage", image);
    const auto fresh = run({.argv = {image.string()}, .environment = with(environment("new-record", true))});
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(read_record(scratch / "new-record").values.at("MARKER"), "second");
    EXPECT_TRUE(fs::exists(old_entry / "marker")) << "pruned while in use";

    write_text(scratch / "go", "");
    ASSERT_EQ(ended(old_instance).status, 0);
    EXPECT_EQ(read_record(scratch / "old-record").values.at("AFTER"), "first");

    // Released now, so the next start removes it.
    ASSERT_EQ(run({.argv = {image.string()}, .environment = with(environment("last", true))}).status, 0);
    const fs::path new_entry = read_record(scratch / "new-record").values.at("APPDIR");
    EXPECT_EQ(entries_of(entries_dir()), std::vector<std::string>{new_entry.filename().string()});
}

TEST_F(AppImageRun, concurrent_first_starts_share_one_complete_entry)
{
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < 4; ++i)
        children.push_back(std::make_unique<Child>(
            start({.argv = {image.string()}, .environment = with(environment("record" + std::to_string(i), true))},
                  streams)));
    std::set<std::string> appdirs;
    for (int i = 0; i < 4; ++i) {
        const auto outcome = ended(*children[static_cast<std::size_t>(i)]);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const auto record = read_record(scratch / ("record" + std::to_string(i)));
        EXPECT_EQ(record.values.at("MARKER"), "first");
        appdirs.insert(record.values.at("APPDIR"));
    }
    EXPECT_EQ(appdirs.size(), 1u);
    EXPECT_EQ(entries_of(entries_dir()).size(), 1u) << "temporary directories left";
}

bool wait_for_text(const fs::path& path, const std::string& text, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A first extract-and-run ended at each of its steps, as a crash or a power cut
// would end it there. The next start never runs from a tree that is not marked
// complete: an unmarked entry that nobody holds is removed and extracted anew,
// a marked one is reused. A file put into the entry after the kill tells the
// two apart.
TEST_F(AppImageRun, a_first_extract_and_run_ended_at_any_step_leaves_nothing_the_next_start_trusts)
{
    const fs::path stepped = scratch / "Stepped-x86_64.AppImage";
    make_appimage(scratch / "AppDir", stepped, test_support::paths::appimage_runtime_steps);
    struct Case {
        const char* step;
        bool renamed;  // the tree had its final name when the start ended
        bool reused;
    };
    for (const Case& c : {Case{"extracting", false, false}, Case{"extracted", false, false},
                          Case{"renamed", true, false}, Case{"synced", true, false}, Case{"marked", true, true}}) {
        SCOPED_TRACE(c.step);
        fs::remove_all(cache);
        fs::create_directories(cache);
        auto env = environment(std::string("killed-") + c.step, true);
        env["TALLYVOX_TEST_KILL_AT"] = c.step;
        // Returns once AppRun, if it was started, has ended too (its output
        // pipe is the runtime's), so that nothing holds the entry any more.
        const auto killed = run({.argv = {stepped.string()}, .environment = with(env)}, 30s);
        EXPECT_EQ(killed.status, -1) << "not ended by its signal: " << killed.err;
        std::vector<std::string> keys;
        for (const auto& name : entries_of(entries_dir()))
            if (!name.starts_with("."))
                keys.push_back(name);
        ASSERT_EQ(keys.size(), c.renamed ? 1u : 0u);
        if (c.renamed) {
            EXPECT_EQ(fs::exists(entries_dir() / keys[0] / ".tallyvox-complete"), c.reused);
            write_text(entries_dir() / keys[0] / "planted", "");
        }

        const auto next = run({.argv = {stepped.string()}, .environment = with(environment("next", true))}, 30s);
        ASSERT_EQ(next.status, 0) << next.err;
        const auto record = read_record(scratch / "next");
        const fs::path entry = record.values.at("APPDIR");
        EXPECT_EQ(record.values.at("MARKER"), "first");
        EXPECT_EQ(entries_of(entries_dir()), std::vector<std::string>{entry.filename().string()}) << "leftovers";
        EXPECT_TRUE(fs::is_regular_file(entry / ".tallyvox-complete"));
        EXPECT_EQ(fs::exists(entry / "planted"), c.reused);
    }
}

// Ended after the tree was renamed into place but before its mark, while
// AppRun runs on from it: a start meanwhile makes that entry durable itself
// and runs from it too, instead of removing it under AppRun.
TEST_F(AppImageRun, an_unmarked_entry_that_a_running_instance_holds_is_made_durable_and_shared)
{
    const fs::path stepped = scratch / "Stepped-x86_64.AppImage";
    make_appimage(scratch / "AppDir", stepped, test_support::paths::appimage_runtime_steps);
    auto env = environment("old-record", true);
    env["WAIT_FOR"] = (scratch / "go").string();
    env["TALLYVOX_TEST_KILL_AT"] = "synced";
    Child old_instance = start({.argv = {stepped.string()}, .environment = with(env)}, streams);
    ASSERT_TRUE(wait_for_file(scratch / "old-record"));
    EXPECT_EQ(ended(old_instance).signal, SIGKILL);
    const fs::path old_entry = read_record(scratch / "old-record").values.at("APPDIR");
    EXPECT_FALSE(fs::exists(old_entry / ".tallyvox-complete"));

    const auto next = run({.argv = {stepped.string()}, .environment = with(environment("next", true))}, 30s);
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(read_record(scratch / "next").values.at("APPDIR"), old_entry.string());
    EXPECT_TRUE(fs::is_regular_file(old_entry / ".tallyvox-complete"));

    write_text(scratch / "go", "");
    EXPECT_TRUE(wait_for_text(scratch / "old-record", "AFTER=first"));
}

// A start finds its complete entry by the image file's identity, without
// hashing the image; a file rewritten in place, even with its modification
// time put back, is another image.
TEST_F(AppImageRun, extract_and_run_knows_its_image_file_again_but_not_one_rewritten_in_place)
{
    ASSERT_EQ(run({.argv = {image.string()}, .environment = with(environment("record1", true))}).status, 0);
    const fs::path entry = read_record(scratch / "record1").values.at("APPDIR");
    EXPECT_FALSE(read_file(entry / ".tallyvox-complete").empty());
    ASSERT_EQ(run({.argv = {image.string()}, .environment = with(environment("record2", true))}).status, 0);
    EXPECT_EQ(read_record(scratch / "record2").values.at("APPDIR"), entry.string());

    struct stat before;
    ASSERT_EQ(stat(image.c_str(), &before), 0);
    make_appdir(scratch / "AppDir2", "other");
    make_appimage(scratch / "AppDir2", scratch / "other.AppImage");
    // The last start's runtime may still be on its way out, its program busy.
    const std::string bytes = read_file(scratch / "other.AppImage");
    ASSERT_TRUE(test_support::poll_until(10s, 10ms, [&] {
        std::ofstream rewrite(image, std::ios::binary | std::ios::trunc);
        return rewrite && (rewrite << bytes) && rewrite.flush();
    }));
    ASSERT_EQ(read_file(image), bytes);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
    struct stat after;
    ASSERT_EQ(stat(image.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);

    ASSERT_EQ(run({.argv = {image.string()}, .environment = with(environment("record3", true))}).status, 0);
    EXPECT_EQ(read_record(scratch / "record3").values.at("MARKER"), "other");
    EXPECT_NE(read_record(scratch / "record3").values.at("APPDIR"), entry.string());
}

// The cache keeps a file of its own at the root of an entry; an image that
// holds that name is refused rather than taken for complete.
TEST_F(AppImageRun, extract_and_run_refuses_an_image_with_the_cache_mark_at_its_root)
{
    write_text(scratch / "AppDir/.tallyvox-complete", "");
    make_appimage(scratch / "AppDir", image);
    const auto outcome = run({.argv = {image.string()}, .environment = with(environment("record", true))});
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find("kept for the cache"), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(scratch / "record"));
}

TEST_F(AppImageRun, cache_goes_under_home_when_xdg_cache_home_is_relative)
{
    auto env = environment("record", true);
    env["XDG_CACHE_HOME"] = "relative/cache";
    env["HOME"] = (scratch / "home").string();
    fs::create_directories(scratch / "home");
    const auto outcome = run({.argv = {image.string()}, .environment = with(env), .cwd = scratch.path()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(fs::path(read_record(scratch / "record").values.at("APPDIR")).parent_path(),
              scratch / "home/.cache/tallyvox/appimage");
    EXPECT_FALSE(fs::exists(scratch / "relative"));
}

// Gone, or a zombie nobody reaps: either way it runs no more.
bool has_ended(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Any of these, sent to the runtime by another process, would end it (and the
// mount) by default. Each must reach AppRun, and the runtime must still be
// there afterwards, serving AppRun's files until AppRun ends by itself.
TEST_F(AppImageRun, every_catchable_terminating_signal_reaches_apprun_and_the_runtime_outlives_it)
{
    const int signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1,  SIGUSR2,      SIGPIPE, SIGALRM,   SIGTERM,
                           SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,  SIGIO,        SIGPWR,  SIGSTKFLT, SIGABRT,
                           SIGSEGV, SIGBUS,  SIGSYS,    SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};
    std::string traps;
    for (int signal : signals)
        traps += std::to_string(signal) + " ";
    std::string why;
    std::vector<bool> ways{true};
    if (fuse_usable(why))
        ways.push_back(false);
    for (const bool extract : ways) {
        SCOPED_TRACE(extract ? "extract-and-run" : "mounted");
        const std::string record_name = extract ? "record-extract" : "record-fuse";
        const fs::path record = scratch / record_name;
        auto env = environment(record_name, extract);
        env["WAIT_FOR"] = (scratch / ("go-" + record_name)).string();
        env["TRAPS"] = traps;
        Child child = start({.argv = {image.string()}, .environment = with(env)}, streams);
        ASSERT_TRUE(wait_for_file(record));
        for (int signal : signals) {
            SCOPED_TRACE(signal);
            ASSERT_EQ(kill(child.pid(), signal), 0);
            EXPECT_TRUE(wait_for_text(record, "SIGNAL=" + std::to_string(signal) + "\n")) << read_file(record);
            EXPECT_FALSE(has_ended(child.pid()));
        }
        write_text(scratch / ("go-" + record_name), "");
        const auto outcome = ended(child);
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_NE(read_file(record).find("AFTER=first\n"), std::string::npos) << "AppRun lost its files";
        EXPECT_TRUE(entries_of(runtime_dir).empty()) << "mount point left behind";
    }
}

// The lock on the cache entry travels with AppRun: with the runtime killed
// outright, a newer image's start must not prune the tree AppRun runs from.
TEST_F(AppImageRun, extract_and_run_entry_stays_locked_while_apprun_outlives_a_killed_runtime)
{
    auto env = environment("old-record", true);
    env["WAIT_FOR"] = (scratch / "go").string();
    Child old_instance = start({.argv = {image.string()}, .environment = with(env)}, streams);
    ASSERT_TRUE(wait_for_file(scratch / "old-record"));
    const auto old_record = read_record(scratch / "old-record");
    const fs::path old_entry = old_record.values.at("APPDIR");
    const pid_t apprun = std::stoi(old_record.values.at("PID"));
    kill(old_instance.pid(), SIGKILL);
    EXPECT_EQ(ended(old_instance).signal, SIGKILL);
    ASSERT_FALSE(has_ended(apprun));

    make_appdir(scratch / "AppDir2", "second");
    make_appimage(scratch / "AppDir2", image);
    ASSERT_EQ(run({.argv = {image.string()}, .environment = with(environment("new-record", true))}).status, 0);
    EXPECT_TRUE(fs::exists(old_entry / "marker")) << "pruned while AppRun still runs from it";

    write_text(scratch / "go", "");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!has_ended(apprun) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(has_ended(apprun));
    EXPECT_EQ(read_record(scratch / "old-record").values.at("AFTER"), "first");
    ASSERT_EQ(run({.argv = {image.string()}, .environment = with(environment("last", true))}).status, 0);
    EXPECT_FALSE(fs::exists(old_entry)) << "released, so the next start prunes it";
}

// XDG_CACHE_HOME is used only if nobody but this user and root can change it
// or anything above it; otherwise ~/.cache. Each refused location holds a
// planted entry for this very image, whose AppRun must never run.
TEST_F(AppImageRun, extract_and_run_uses_a_cache_only_this_user_and_root_can_change)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give directories to another user; CI runs this as root";
    constexpr uid_t other_user = 4242;
    // The entry's name, as a clean start makes it; then the planted copy.
    ASSERT_EQ(run({.argv = {image.string()}, .environment = with(environment("learn", true))}).status, 0);
    const fs::path learned = read_record(scratch / "learn").values.at("APPDIR");
    const auto plant = [&](const fs::path& root) {
        const fs::path entry = root / "tallyvox/appimage" / learned.filename();
        fs::create_directories(entry.parent_path());
        fs::copy(learned, entry, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::permissions(entry / "marker", fs::perms::owner_write, fs::perm_options::add);
        write_text(entry / "marker", "planted\n");
        for (const auto& item : fs::recursive_directory_iterator(root))
            lchown(item.path().c_str(), other_user, other_user);
    };
    const struct {
        const char* name;
        unsigned mode;
        uid_t owner;
        bool under_other_users_directory;
        bool used;
    } cases[] = {
        {"owned by this user", 0700, 0, false, true},
        {"root's and sticky, like /tmp", 01777, 0, false, true},
        {"another user's", 0700, other_user, false, false},
        {"writable by the group", 0770, 0, false, false},
        {"writable by all, not sticky", 0777, 0, false, false},
        {"inside another user's directory", 0700, 0, true, false},
    };
    const fs::path home = scratch / "home";
    fs::create_directories(home);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path parent = scratch / "places" / c.name;
        const fs::path xdg = parent / "cache";
        fs::create_directories(xdg);
        if (!c.used)
            plant(xdg);
        if (c.under_other_users_directory)
            chown(parent.c_str(), other_user, other_user);
        chown(xdg.c_str(), c.owner, c.owner);
        chmod(xdg.c_str(), c.mode);
        auto env = environment("record", true);
        env["XDG_CACHE_HOME"] = xdg.string();
        env["HOME"] = home.string();
        fs::remove(scratch / "record");
        const auto outcome = run({.argv = {image.string()}, .environment = with(env)});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        const auto record = read_record(scratch / "record");
        EXPECT_EQ(record.values.at("MARKER"), "first");
        EXPECT_EQ(fs::path(record.values.at("APPDIR")).parent_path(),
                  (c.used ? xdg : home / ".cache") / "tallyvox/appimage");
    }

    // With ~/.cache refused as well, nothing is extracted anywhere: one line.
    const fs::path bad_home = scratch / "places/bad-home";
    fs::create_directories(bad_home / ".cache");
    chmod((bad_home / ".cache").c_str(), 0777);
    auto env = environment("never", true);
    env["XDG_CACHE_HOME"] = (scratch / "places/another user's/cache").string();
    env["HOME"] = bad_home.string();
    const auto refused = run({.argv = {image.string()}, .environment = with(env)});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("no cache directory"), std::string::npos) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_FALSE(fs::exists(scratch / "never"));
    EXPECT_FALSE(fs::exists(bad_home / ".cache/tallyvox"));
}

// Many threads read the same files through the mount at once, the kernel's
// cache of them dropped before each round, so that their requests meet in the
// server; every byte must be the file's.
TEST_F(AppImageRun, mounted_files_read_from_many_threads_at_once_give_their_exact_bytes)
{
    REQUIRE_FUSE();
    const fs::path appdir = scratch / "AppDir";
    // Compressible but never repeating within a block, with a tail in a fragment.
    std::string large;
    std::mt19937_64 random(42);
    while (large.size() < (12u << 20) + 4321)
        large += std::to_string(random() % 1000000) + (random() % 7 ? " " : "\n");
    large.resize((12u << 20) + 4321);
    write_text(appdir / "usr/lib/large.bin", large);
    make_appimage(appdir, image);
    const std::map<std::string, std::string> expected = {
        {"usr/lib/large.bin", large},
        {"usr/lib/Tallyvox/resources/runtime/blob.bin",
         read_file(appdir / "usr/lib/Tallyvox/resources/runtime/blob.bin")},
        {"usr/lib/Tallyvox/resources/runtime/sparse.bin",
         read_file(appdir / "usr/lib/Tallyvox/resources/runtime/sparse.bin")},
    };

    auto env = environment("record");
    env["WAIT_FOR"] = (scratch / "go").string();
    Child child = start({.argv = {image.string()}, .environment = with(env)}, streams);
    ASSERT_TRUE(wait_for_file(scratch / "record"));
    const fs::path mounted = read_record(scratch / "record").values.at("APPDIR");

    constexpr int threads = 16, rounds = 4;
    constexpr std::size_t chunk = 96 * 1024 + 17;  // straddles block boundaries
    std::atomic<int> mismatches{0}, failures{0};
    std::barrier round_start(threads, [&]() noexcept {
        for (const auto& [name, bytes] : expected) {
            const int fd = open((mounted / name).c_str(), O_RDONLY);
            if (fd >= 0) {
                posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                close(fd);
            }
        }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                round_start.arrive_and_wait();
                for (const auto& [name, bytes] : expected) {
                    const int fd = open((mounted / name).c_str(), O_RDONLY);
                    if (fd < 0) {
                        ++failures;
                        continue;
                    }
                    // Each thread starts somewhere else and wraps around.
                    const std::size_t pieces = (bytes.size() + chunk - 1) / chunk;
                    std::string got(chunk, '\0');
                    for (std::size_t i = 0; i < pieces; ++i) {
                        const std::size_t at = ((i + static_cast<std::size_t>(t) * 7) % pieces) * chunk;
                        const ssize_t n = pread(fd, got.data(), chunk, static_cast<off_t>(at));
                        const std::size_t want = std::min(chunk, bytes.size() - at);
                        if (n != static_cast<ssize_t>(want))
                            ++failures;
                        else if (got.compare(0, want, bytes, at, want) != 0)
                            ++mismatches;
                    }
                    close(fd);
                }
            }
        });
    }
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mismatches, 0);

    write_text(scratch / "go", "");
    const auto outcome = ended(child);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(entries_of(runtime_dir).empty()) << "mount point left behind";
}

// A data block that does not decode: reading it through the mount fails with
// an error (while the read-ahead meets it too), nothing hangs, and the runtime
// ends with AppRun's status and without its mount.
TEST_F(AppImageRun, a_damaged_data_block_under_the_mount_is_a_read_error_not_a_hang)
{
    REQUIRE_FUSE();
    const fs::path tree = scratch / "Damaged";
    write_text(tree / "AppRun", "#!/bin/sh\ncat \"$APPDIR/big.bin\" > /dev/null 2>&1\necho \"cat ended with $?\"\n",
               0755);
    std::string big;
    for (std::size_t i = 0; big.size() < (1u << 20); ++i)
        big += std::to_string(i * 2654435761u) + " ";
    write_text(tree / "big.bin", big);
    const fs::path squashfs = scratch / "damaged.sqfs";
    const auto made = run({.argv = {"/usr/bin/mksquashfs", tree.string(), squashfs.string(), "-root-owned", "-noappend",
                                    "-comp", "zstd", "-quiet", "-no-progress"}});
    ASSERT_EQ(made.status, 0) << made.err;
    // The only file with whole blocks: its data follows the 96-byte superblock,
    // and its first block starts with the zstd frame header.
    std::string bytes = read_file(squashfs);
    for (std::size_t i = 0; i < 64; ++i)
        bytes[96 + i] = static_cast<char>(0x5a ^ i);
    const fs::path damaged = scratch / "damaged.AppImage";
    write_text(damaged, read_file(test_support::paths::appimage_runtime) + bytes, 0755);

    const auto started = std::chrono::steady_clock::now();
    const auto outcome = run({.argv = {damaged.string()}, .environment = with(environment("record"))});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("cat ended with "), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("cat ended with 0"), std::string::npos) << "damaged bytes were served as data";
    EXPECT_TRUE(entries_of(runtime_dir).empty()) << "mount point left behind";
}

}  // namespace
}  // namespace appimage_test
