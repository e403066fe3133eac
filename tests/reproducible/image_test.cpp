// make-appimage.sh on the real AppDir: the same tree gives the same bytes
// whatever its files' times and whoever packs it, SOURCE_DATE_EPOCH sets
// every time in the image, and a tree whose only change is the shell's
// executable gives an image whose chunks the old image nearly all holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/paths.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"
#include "update/chunking.h"

namespace {

namespace fs = std::filesystem;
namespace paths = test_support::paths;
using test_support::run_quietly;

const fs::path appdir = paths::appdir;
const fs::path runtime = paths::appimage_runtime;

// Going through a string is only a change of element type: a byte 0xFF that reads as the char -1
// arrives here as 255.
std::vector<std::uint8_t> bytes_of(const fs::path& file)
{
    const std::string text = test_support::read_file(file);
    return {text.begin(), text.end()};
}

void pack(const fs::path& tree, const fs::path& image)
{
    ASSERT_EQ(run_quietly({paths::make_appimage, "--runtime", runtime.string(), tree.string(), image.string()}), 0)
        << "packing " << tree;
}

// A copy of the AppDir whose every file and directory has a time of its own.
fs::path copy_with_new_times(const fs::path& to, long seconds)
{
    // `cp -a` keeps modes, links and contents, so the copies differ in nothing but the times set
    // below.
    EXPECT_EQ(run_quietly({"cp", "-a", appdir.string(), to.string()}), 0);
    // Links are passed over because last_write_time follows them: it would change the target, or
    // throw where the target is missing.
    for (const auto& entry : fs::recursive_directory_iterator(to))
        if (!entry.is_symlink())
            fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
    // The iterator yields what is inside `to` but not `to` itself, and the top directory has a
    // time in the image too.
    fs::last_write_time(to, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
    return to;
}

// What unsquashfs lists of the image at `offset`, its times in UTC.
std::string listing_of(const fs::path& image, const std::string& offset, const std::string& option)
{
    return test_support::run({.argv = {"unsquashfs", "-o", offset, option, image.string()},
                              .environment = test_support::Environment::current().set("TZ", "UTC")})
        .out;
}

class ReproducibleImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running.
        if (!fs::is_directory(appdir))
            GTEST_SKIP() << "no AppDir at " << appdir << " (packaging.build_packages makes it)";
        // The packing script inherits this process's environment, so a date set by whoever runs
        // the tests would otherwise reach it.
        unsetenv("SOURCE_DATE_EPOCH");
    }
    test_support::TempDir dir_;
};

TEST_F(ReproducibleImage, the_same_tree_packed_twice_gives_the_same_bytes_whatever_its_times)
{
    // The trees are dated an hour and a minute ago, so a file time that got into the image would
    // make the two differ.
    const fs::path first = copy_with_new_times(dir_.path() / "first.AppDir", 3600);
    const fs::path second = copy_with_new_times(dir_.path() / "second.AppDir", 60);
    pack(first, dir_.path() / "first.AppImage");
    pack(second, dir_.path() / "second.AppImage");
    // Compared inside EXPECT_TRUE, so that a mismatch does not print bytes of both images.
    EXPECT_TRUE(bytes_of(dir_.path() / "first.AppImage") == bytes_of(dir_.path() / "second.AppImage"));
}

// The start profile is recorded from the image itself, by starting the
// runtime server from its mount: two builds must still give the same bytes.
TEST_F(ReproducibleImage, the_same_tree_packed_twice_with_its_start_profile_recorded_gives_the_same_bytes)
{
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "recording a start profile needs FUSE (root in CI)";
    const std::string record = std::string(paths::source_dir) + "/packaging/appdir/record-start.sh";
    const fs::path first = copy_with_new_times(dir_.path() / "first.AppDir", 3600);
    const fs::path second = copy_with_new_times(dir_.path() / "second.AppDir", 60);
    std::vector<std::string> said;
    for (const fs::path& tree : {first, second}) {
        const auto outcome =
            test_support::run({.argv = {paths::make_appimage, "--runtime", runtime.string(), "--record-start", record,
                                        tree.string(), (tree.string() + ".AppImage")}});
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        said.push_back(outcome.err);
    }
    for (const std::string& text : said) {
        EXPECT_NE(text.find("start profile: "), std::string::npos) << text;
        EXPECT_EQ(text.find("start profile: none"), std::string::npos) << text;
    }
    EXPECT_TRUE(bytes_of(first.string() + ".AppImage") == bytes_of(second.string() + ".AppImage"));
    const std::string offset = std::to_string(fs::file_size(runtime));
    const std::string profile = test_support::run({.argv = {"unsquashfs", "-o", offset, "-cat",
                                                            first.string() + ".AppImage", ".start-profile"}})
                                    .out;
    EXPECT_TRUE(profile.starts_with("tallyvox-start-profile 1\n")) << profile;
    EXPECT_NE(profile.find(" usr/lib/Tallyvox/resources/bin/node\n"), std::string::npos) << profile;
}

TEST_F(ReproducibleImage, every_time_in_the_image_is_source_date_epoch)
{
    setenv("SOURCE_DATE_EPOCH", "1766232000", 1);  // 2025-12-20 12:00 UTC
    const fs::path image = dir_.path() / "dated.AppImage";
    pack(appdir, image);
    unsetenv("SOURCE_DATE_EPOCH");
    const std::string offset = std::to_string(fs::file_size(runtime));
    const std::string listing = listing_of(image, offset, "-lls");
    ASSERT_NE(listing.find("usr/bin/tallyvox"), std::string::npos) << listing;
    std::size_t lines = 0;
    for (std::size_t at = 0, end; (end = listing.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = listing.substr(at, end - at);
        if (line.find("squashfs-root") == std::string::npos)
            continue;
        ++lines;
        EXPECT_NE(line.find("root/root"), std::string::npos) << line;
        EXPECT_NE(line.find("2025-12-20 12:00"), std::string::npos) << line;
    }
    EXPECT_GT(lines, 10u);
    const std::string superblock = listing_of(image, offset, "-s");
    EXPECT_NE(superblock.find("Sat Dec 20 12:00:00 2025"), std::string::npos) << superblock;
}

TEST_F(ReproducibleImage, a_new_shell_executable_leaves_nearly_all_chunks_of_the_image_as_they_were)
{
    const fs::path old_tree = dir_.path() / "old.AppDir";
    const fs::path new_tree = dir_.path() / "new.AppDir";
    ASSERT_EQ(run_quietly({"cp", "-a", appdir.string(), old_tree.string()}), 0);
    ASSERT_EQ(run_quietly({"cp", "-a", appdir.string(), new_tree.string()}), 0);
    // The other build of the shell, made ready as the packaging step makes the executable.
    const fs::path shell = new_tree / "usr/bin/tallyvox";
    fs::copy_file(paths::update_feed_shell, shell, fs::copy_options::overwrite_existing);
    if (std::string(paths::strip).size()) {
        ASSERT_EQ(run_quietly({paths::strip, shell.string()}), 0);
    }
    ASSERT_EQ(run_quietly({paths::marker_tool, shell.string(), "appimage"}), 0);
    ASSERT_NE(test_support::read_file(shell), test_support::read_file(old_tree / "usr/bin/tallyvox"));
    pack(old_tree, dir_.path() / "old.AppImage");
    pack(new_tree, dir_.path() / "new.AppImage");

    const auto old_image = bytes_of(dir_.path() / "old.AppImage");
    const auto new_image = bytes_of(dir_.path() / "new.AppImage");
    std::set<update::ChunkHash> held;
    for (const auto& chunk : update::chunk_package(old_image))
        held.insert(chunk.hash);
    const auto chunks = update::chunk_package(new_image);
    std::size_t shared = 0;
    std::uint64_t lacking = 0;
    for (const auto& chunk : chunks) {
        if (held.contains(chunk.hash))
            ++shared;
        else
            lacking += chunk.length;
    }
    // The executable is about 3 % of the image: at most that and the chunks
    // around it are new.
    EXPECT_GE(shared * 10, chunks.size() * 9) << shared << " of " << chunks.size() << " chunks shared";
    EXPECT_LE(lacking * 10, new_image.size()) << lacking << " of " << new_image.size() << " bytes new";
    std::printf("chunks shared: %zu of %zu; new bytes: %llu of %zu\n", shared, chunks.size(),
                static_cast<unsigned long long>(lacking), new_image.size());
}

}  // namespace
