// Where the AppImage path makes its temporary directory, and a full disk. These
// mount small tmpfs file systems (over /tmp too) in a private mount namespace,
// so they need root and leave nothing mounted on the host.
#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"
#include "update/install.h"

namespace {

using namespace install_test;
using update::UpdateErrorKind;

// Tests run the installer in this process, which has its own mount table after SetUp(). Each mount
// made through the fixture is noted in mounts_ and undone by TearDown().
class MountedLocations : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running. TearDown() still runs, with nothing to
        // unmount.
        if (std::string reason = enter_private_mount_namespace(); !reason.empty())
            GTEST_SKIP() << reason;
    }

    // Tests with several rows call this between rows too. Clearing the list makes the later call
    // by the test framework do nothing.
    void TearDown() override
    {
        // Backwards, because later mounts lie inside earlier ones: /tmp/home has to go before
        // /tmp.
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            unmount(*it);
        mounts_.clear();
    }

    // Mounting on /tmp hides what was there, so each row starts with an empty one. A failed mount
    // is not recorded, so it is not unmounted.
    void mount(const fs::path& where, const std::string& size = "32m")
    {
        std::string error = mount_tmpfs(where, size);
        ASSERT_TRUE(error.empty()) << error;
        mounts_.push_back(where);
    }

    void bind(const fs::path& from, const fs::path& to)
    {
        std::string error = bind_mount(from, to);
        ASSERT_TRUE(error.empty()) << error;
        mounts_.push_back(to);
    }

    // The packaging kind is given outright, and the callback notes the temporary directory the
    // installer chose. `used` is reset first so that a path from an earlier run cannot satisfy a
    // check.
    update::Result<void> install(const fs::path& app, const Bytes& package)
    {
        used.reset();
        update::OfferedUpdate offered;
        offered.installation.path = app;
        offered.installation.kind = config::PackagingKind::AppImage;
        update::InstallOptions options{
            .on_temp_directory = [this](const fs::path& path) { used = path; },
        };
        return update::install_package(offered, package, options);
    }

    // TMPDIR unset, so the system temporary directory is "/tmp" itself.
    ScopedEnv tmpdir{"TMPDIR", std::nullopt};
    // With this unset, the cache directory follows from HOME: /tmp/home/.cache.
    ScopedEnv xdg_cache{"XDG_CACHE_HOME", std::nullopt};
    ScopedEnv home{"HOME", "/tmp/home"};
    Bytes old_app = pattern_bytes(200 * 1024, 1);
    Bytes next_app = appimage_pattern(300 * 1024, 2);
    std::optional<fs::path> used;

private:
    std::vector<fs::path> mounts_;
};

// The AppImage is in /tmp/home/apps in each row, and the extra mounts decide what shares its
// device. With none, /tmp does. With /tmp/home mounted, /tmp is another device and the cache is
// the first match. With apps mounted as well, just the AppImage's own directory is left.
TEST_F(MountedLocations, the_first_location_on_the_appimages_device_is_used)
{
    struct Row {
        const char* what;
        std::vector<fs::path> extra_mounts;  // tmpfs mounts below /tmp
        fs::path expected_location;
    } rows[] = {
        {"beside /tmp", {}, "/tmp"},
        {"/tmp elsewhere, the cache on the AppImage's device", {"/tmp/home"}, "/tmp/home/.cache"},
        {"neither: beside the AppImage", {"/tmp/home", "/tmp/home/apps"}, "/tmp/home/apps"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        mount("/tmp");
        for (const fs::path& extra : row.extra_mounts)
            mount(extra);
        // Made after the mounts, since a mount on /tmp/home would hide a directory created there
        // before.
        fs::create_directories("/tmp/home/.cache");
        fs::path app = "/tmp/home/apps/Tallyvox.AppImage";
        write_file(app, old_app, 0755);

        ASSERT_TRUE(install(app, next_app).has_value());
        EXPECT_EQ(read_file(app), next_app);
        ASSERT_TRUE(used.has_value());
        EXPECT_EQ(used->parent_path(), row.expected_location);
        // Directories made on other devices on the way are gone too.
        EXPECT_EQ(list_directory("/tmp"), std::vector<std::string>{"home"});
        EXPECT_TRUE(list_directory("/tmp/home/.cache").empty());
        EXPECT_EQ(list_directory("/tmp/home/apps"), std::vector<std::string>{"Tallyvox.AppImage"});
        TearDown();
    }
}

// The bind mount puts the AppImage on the device of /tmp/store, while /tmp, /tmp/home/.cache and
// /tmp/apps lie on three other tmpfs mounts. So none of the candidate locations matches.
TEST_F(MountedLocations, no_location_on_the_appimages_device_is_an_error_with_nothing_changed)
{
    mount("/tmp");
    mount("/tmp/home");
    mount("/tmp/apps");
    mount("/tmp/store");
    fs::create_directories("/tmp/home/.cache");
    // A file bind-mounted into a directory of another device: even the
    // AppImage's own directory lies elsewhere.
    write_file("/tmp/store/Tallyvox.AppImage", old_app, 0755);
    fs::path app = "/tmp/apps/Tallyvox.AppImage";
    // A bind mount of a file needs an existing file to cover, so an empty one is made first.
    write_file(app, {}, 0644);
    bind("/tmp/store/Tallyvox.AppImage", app);

    auto result = install(app, next_app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, UpdateErrorKind::TempDirOnOtherDevice);
    EXPECT_EQ(result.error().message, "temp directory is not on the same mount point as the AppImage");
    // Read through the bind mount, so this is the content of the file in /tmp/store.
    EXPECT_EQ(read_file(app), old_app);
    EXPECT_EQ(list_directory("/tmp"), (std::vector<std::string>{"apps", "home", "store"}));
    EXPECT_TRUE(list_directory("/tmp/home/.cache").empty());
    EXPECT_EQ(list_directory("/tmp/apps"), std::vector<std::string>{"Tallyvox.AppImage"});
}

// The file system holds 1 MiB, of which the old AppImage takes 200 KiB, so 3 MiB of new content
// cannot fit. The package itself stays in memory and uses none of that space.
TEST_F(MountedLocations, a_full_disk_is_an_io_error_with_the_old_appimage_in_place_and_nothing_partial)
{
    struct Row {
        const char* what;
        Bytes package;
        std::string message_start;
    } rows[] = {
        {"plain", appimage_pattern(3 * 1024 * 1024, 3), "failed to write"},
        {"gzip tar", make_tar_gz({{.name = "Tallyvox.AppImage", .data = appimage_pattern(3 * 1024 * 1024, 4)}}),
         "failed to unpack `Tallyvox.AppImage` into `/tmp/apps/Tallyvox.AppImage`: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        mount("/tmp", "1m");
        fs::path app = "/tmp/apps/Tallyvox.AppImage";
        write_file(app, old_app, 0755);

        auto result = install(app, row.package);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, UpdateErrorKind::IoError);
        EXPECT_TRUE(result.error().message.starts_with(row.message_start)) << result.error().message;
        EXPECT_TRUE(result.error().message.ends_with("No space left on device")) << result.error().message;
        EXPECT_EQ(read_file(app), old_app);
        EXPECT_EQ(mode_of(app), 0755u);
        // Shows that the temporary directory made in /tmp is removed on failure as well.
        EXPECT_EQ(list_directory("/tmp"), std::vector<std::string>{"apps"});
        EXPECT_EQ(list_directory("/tmp/apps"), std::vector<std::string>{"Tallyvox.AppImage"});
        TearDown();
    }
}

}  // namespace
