// The AppImage path on one file system: the two package forms and what a
// failure leaves behind.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support.h"
#include "tests/support/child.h"
#include "tests/support/poll.h"
#include "update/install.h"

namespace {

using namespace install_test;
using update::UpdateErrorKind;

// Runs update::install_package against a scratch tree and checks what is left on disk. Fixture
// members point TMPDIR and XDG_CACHE_HOME at two directories in that tree and hold an old AppImage
// in a third. A test builds a package and passes it to install(), which offers it for that
// AppImage and gathers the installer's callbacks in `used` and `records`. Successful runs are
// judged by the new file's bytes and mode, by the temporary directory chosen and by leftovers;
// most failing ones by the error and expect_untouched(). Tests that hand directories to another
// user or need their own mount namespace skip unless run as root.
class AppImageInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(tmp);
        fs::create_directories(cache);
        write_file(app, old_app, 0755);
    }

    // Takes the package as raw bytes, so a plain AppImage and a gzip tar go through the same call.
    // Neither `used` nor `records` is reset here: both keep what an earlier call in the same test
    // put there, so a test that counts records has to clear them first.
    update::Result<void> install(const Bytes& package)
    {
        update::OfferedUpdate offered;
        offered.installation.path = app;
        offered.installation.kind = config::PackagingKind::AppImage;
        update::InstallOptions options{
            .log = [this](update::InstallLogLevel, std::string_view text) { records.emplace_back(text); },
            .on_temp_directory = [this](const fs::path& path) { used = path; },
        };
        return update::install_package(offered, package, options);
    }

    // The old AppImage as it was, and no trace of the attempt anywhere.
    void expect_untouched()
    {
        EXPECT_EQ(read_file(app), old_app);
        EXPECT_EQ(mode_of(app), 0755u);
        // Comparing the whole listing, not just the file, also catches a backup or a half-written
        // copy left beside the AppImage.
        EXPECT_EQ(list_directory(app.parent_path()), std::vector<std::string>{"Tallyvox.AppImage"});
        EXPECT_TRUE(list_directory(tmp).empty());
        EXPECT_TRUE(list_directory(cache).empty());
    }

    // Declaration order matters from here on: the paths are built from `scratch`, and the two
    // environment settings from the paths. Destruction runs the other way, so the settings go
    // before the scratch directory does.
    Scratch scratch;
    fs::path tmp = scratch / "tmp";
    fs::path cache = scratch / "cache";
    fs::path app = scratch / "apps" / "Tallyvox.AppImage";
    ScopedEnv tmpdir{"TMPDIR", tmp.string()};
    ScopedEnv xdg_cache{"XDG_CACHE_HOME", cache.string()};
    Bytes old_app = pattern_bytes(300 * 1024, 1);
    // Stays empty until the installer reports a temporary directory, so an empty value at the end
    // of a test means none was reported.
    std::optional<fs::path> used;
    std::vector<std::string> records;  // the installer's diagnostic records
};

TEST_F(AppImageInstall, a_plain_appimage_replaces_the_file_byte_for_byte_and_keeps_its_permission_bits)
{
    // A plain AppImage carries no mode of its own, so the bits to expect afterwards are those set
    // on the old file just before the installation.
    for (unsigned mode : {0755u, 0750u, 0700u}) {
        ::chmod(app.c_str(), mode);
        // 1024 * 1024 + 7 is 1048583 bytes, an odd size, so a copy that handled whole blocks only
        // would lose the tail and fail the comparison.
        Bytes next = appimage_pattern(1024 * 1024 + 7, mode);
        ASSERT_TRUE(install(next).has_value()) << std::oct << mode;
        EXPECT_EQ(read_file(app), next);
        EXPECT_EQ(mode_of(app), mode);
        // Through the system temporary directory, and nothing of it left.
        ASSERT_TRUE(used.has_value());
        EXPECT_EQ(used->parent_path(), tmp);
        EXPECT_TRUE(list_directory(tmp).empty());
        EXPECT_EQ(list_directory(app.parent_path()), std::vector<std::string>{"Tallyvox.AppImage"});
    }
}

TEST_F(AppImageInstall, a_gzip_tar_installs_its_first_appimage_entry_with_the_old_mode_and_the_entrys_time)
{
    // The two modes differ in every row, so a result taken from the archive entry instead of the
    // old file shows up: 0755 over an entry of 0751 must stay 0755.
    struct Row {
        unsigned old_mode;
        unsigned entry_mode;
    } rows[] = {
        {0755, 0751},
        // An archive that says world-writable does not make the installation so.
        {0755, 0777},
        {0700, 0755},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.old_mode) + " " + std::to_string(row.entry_mode));
        ::chmod(app.c_str(), row.old_mode);
        Bytes next = appimage_pattern(512 * 1024, row.entry_mode);
        // The order of the entries is part of the test. The lower-case name comes before the
        // wanted entry and would install ten 'x' bytes if case were ignored; Second.AppImage comes
        // after it and would install ten 'y' bytes if the last match won. The wanted entry also
        // lies in a subdirectory, so the match cannot depend on a top-level name.
        Bytes package = make_tar_gz({
            {.name = "README", .data = Bytes(100, 'r')},
            {.name = "dir/", .mode = 0755, .directory = true},
            {.name = "Tallyvox.appimage", .data = Bytes(10, 'x')},
            {.name = "dir/Tallyvox-0.3.0-x86_64.AppImage", .data = next, .mode = row.entry_mode, .mtime = 1650000000},
            {.name = "Second.AppImage", .data = Bytes(10, 'y')},
        });
        ASSERT_TRUE(install(package).has_value());
        EXPECT_EQ(read_file(app), next);
        EXPECT_EQ(mode_of(app), row.old_mode);
        struct stat st {};
        ASSERT_EQ(::stat(app.c_str(), &st), 0);
        // The time comes from the entry while the mode comes from the old file. Only whole seconds
        // are compared, the unit in which the entry's time is given.
        EXPECT_EQ(st.st_mtim.tv_sec, 1650000000);
        EXPECT_TRUE(list_directory(tmp).empty());
        EXPECT_EQ(list_directory(app.parent_path()), std::vector<std::string>{"Tallyvox.AppImage"});
    }
}

TEST_F(AppImageInstall, an_archive_without_an_appimage_entry_leaves_the_old_one_in_place)
{
    // Starting with the gzip signature is enough to be treated as an archive. Hence the error
    // expected below is AppImageNotInArchive, not the InvalidPackageFormat that other unusable
    // plain bytes get, even for the row that holds nothing but these three bytes.
    Bytes random_after_gzip_signature = pattern_bytes(4096, 3);
    random_after_gzip_signature[0] = 0x1F;
    random_after_gzip_signature[1] = 0x8B;
    random_after_gzip_signature[2] = 0x08;
    struct Row {
        const char* what;
        Bytes package;
    } rows[] = {
        {"only a lower-case entry", make_tar_gz({{.name = "Tallyvox.appimage", .data = pattern_bytes(5000, 4)}})},
        {"an AppImage directory only", make_tar_gz({{.name = "Tallyvox.AppImage/", .directory = true}})},
        {"a damaged archive", random_after_gzip_signature},
        {"the gzip signature alone", Bytes{0x1F, 0x8B, 0x08}},
    };
    // The rows share one fixture without any reset between them. That works because every failed
    // attempt has to leave the old AppImage as it was, which the end of each round checks.
    for (const Row& row : rows) {
        auto result = install(row.package);
        ASSERT_FALSE(result.has_value()) << row.what;
        EXPECT_EQ(result.error().kind, UpdateErrorKind::AppImageNotInArchive) << row.what;
        EXPECT_EQ(result.error().message, "binary for the current target not found in the archive") << row.what;
        expect_untouched();
    }
}

// A signed package of another form must never take the AppImage's place: the
// restart could not start it, and it could never update itself again.
TEST_F(AppImageInstall, a_package_that_is_not_an_appimage_leaves_the_old_one_in_place)
{
    const Bytes good = appimage_pattern(64 * 1024, 8);
    // Returns a copy of `good` with a few bytes overwritten from offset `at`; the size stays the
    // same. The offsets used below lie in the ELF header or in the superblock behind it, well
    // inside the 64 KiB, so the copy cannot run past the end.
    auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        Bytes changed = good;
        std::copy(bytes.begin(), bytes.end(), changed.begin() + static_cast<std::ptrdiff_t>(at));
        return changed;
    };
    Bytes deb = {'!', '<', 'a', 'r', 'c', 'h', '>', '\n', 'd', 'e', 'b',
                 'i', 'a', 'n', '-', 'b', 'i', 'n', 'a',  'r', 'y'};
    deb.resize(4096, ' ');
    Bytes rpm = pattern_bytes(4096, 9);
    // The array behind the braced list lives until the end of this full expression, so the
    // iterator into it is valid for this one call and must not be kept in a variable.
    std::copy_n(std::begin({std::uint8_t{0xED}, std::uint8_t{0xAB}, std::uint8_t{0xEE}, std::uint8_t{0xDB}}), 4,
                rpm.begin());
    const std::string script = "#!/bin/sh\necho new\n";
    constexpr std::size_t superblock = 64;  // right after the ELF header
    Bytes cut_short = good;
    cut_short.resize(good.size() - 1);  // the image claims one byte more than there is
    struct Row {
        const char* what;
        Bytes package;
    } rows[] = {
        {"a Debian package", deb},
        {"an RPM package", rpm},
        {"a shell script", Bytes(script.begin(), script.end())},
        {"an ELF without the type-2 magic", with(8, {0, 0, 0})},
        {"the magic of type 1", with(10, {0x01})},
        {"a 32-bit ELF", with(4, {ELFCLASS32})},
        {"no SquashFS image after the ELF", with(superblock, {'h', 's', 'q', 'x'})},
        {"a SquashFS image of version 3", with(superblock + 28, {3, 0})},
        {"a SquashFS image cut short", cut_short},
        // Methods and block sizes the AppImage runtime cannot read: it would
        // refuse to start the image.
        {"an xz-compressed SquashFS image", with(superblock + 20, {4, 0})},
        {"an uncompressed-method id of 0", with(superblock + 20, {0, 0})},
        {"a block size that is no power of two", with(superblock + 12, {0, 0x10, 0x02, 0})},
        {"a block size above 1 MiB", with(superblock + 12, {0, 0, 0x20, 0})},
        {"a block size its logarithm does not match", with(superblock + 22, {16, 0})},
        {"section headers beyond the end", with(0x28, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
        {"the ELF header alone", Bytes(good.begin(), good.begin() + 64)},
        {"nothing", Bytes{}},
    };
    for (const Row& row : rows) {
        // Every payload is tried bare and as an archive entry. The entry has a matching name, so
        // it is found and the failure must come from the check of its content, with the same error
        // either way.
        for (bool archived : {false, true}) {
            Bytes package = archived ? make_tar_gz({{.name = "Tallyvox.AppImage", .data = row.package, .mode = 0755}})
                                     : row.package;
            // The count below must be exactly 1 for this attempt alone; records of earlier rounds
            // would add to it.
            records.clear();
            auto result = install(package);
            ASSERT_FALSE(result.has_value()) << row.what << (archived ? " in a gzip tar" : "");
            EXPECT_EQ(result.error().kind, UpdateErrorKind::InvalidPackageFormat) << row.what;
            EXPECT_EQ(result.error().message, "invalid updater binary format") << row.what;
            // Why, in the diagnostic records only.
            EXPECT_EQ(
                std::count_if(records.begin(), records.end(),
                              [](const std::string& r) { return r.starts_with("update is not a valid AppImage: "); }),
                1)
                << row.what;
            expect_untouched();
        }
    }
    // The unchanged fixture passes, so each row shows one fault.
    ASSERT_TRUE(install(good).has_value());
    EXPECT_EQ(read_file(app), good);
}

// Here the entry is found by name and reading its data then fails, so the kind is IoError, unlike
// an archive in which no entry can be found.
TEST_F(AppImageInstall, damaged_data_inside_the_entry_is_an_io_error_with_the_old_appimage_in_place)
{
    Bytes package = make_tar_gz({{.name = "Tallyvox.AppImage", .data = appimage_pattern(2 * 1024 * 1024, 5)}});
    // Cut in the middle of the entry's data: the header reads, the data does not.
    package.resize(package.size() / 2);
    auto result = install(package);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, UpdateErrorKind::IoError);
    std::string prefix = "failed to unpack `Tallyvox.AppImage` into `" + app.string() + "`: ";
    EXPECT_TRUE(result.error().message.starts_with(prefix)) << result.error().message;
    // Something must follow the prefix: the cause of the failure is part of the message.
    EXPECT_GT(result.error().message.size(), prefix.size());
    expect_untouched();
}

// A location that fails outright is handled differently from one that others could change. The
// latter is passed over for the next candidate, while this one stops the installation with an
// IoError naming the path.
TEST_F(AppImageInstall, a_location_where_no_directory_can_be_made_ends_the_installation)
{
    // The cache and the AppImage's own directory would work; they are not tried.
    ScopedEnv missing{"TMPDIR", (scratch / "does-not-exist").string()};
    auto result = install(appimage_pattern(4096, 6));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, UpdateErrorKind::IoError);
    EXPECT_NE(result.error().message.find("does-not-exist"), std::string::npos) << result.error().message;
    expect_untouched();
}

TEST_F(AppImageInstall, a_location_its_check_cannot_resolve_is_never_used_by_its_raw_path)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a mount namespace of its own needs root";
    // A directory that only a process in another mount namespace sees: its
    // /proc/PID/cwd link opens it, but names a path that does not exist here,
    // so the location check cannot resolve it. Making the temporary directory
    // through the raw link would work, and would put the backup in a
    // directory that nothing has checked.
    const fs::path mount_point = scratch / "elsewhere";
    fs::create_directories(mount_point);
    // With `sh -c`, the argument after the script becomes `$0`, here the mount point. Private
    // propagation keeps the tmpfs out of this process's namespace. `exec` matters too: the process
    // keeps its pid, so the cwd link of holder.pid() goes on pointing into the hidden directory.
    // The sleep ends by itself after 120 seconds.
    test_support::Child holder({
        .argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                 "mount -t tmpfs -o size=1m none \"$0\" && mkdir \"$0/hidden\" && cd \"$0/hidden\" && exec sleep 120",
                 mount_point.string()},
    });
    const fs::path link = "/proc/" + std::to_string(holder.pid()) + "/cwd";
    using namespace std::chrono_literals;
    // Both halves are needed. The link reading as `hidden` shows that the holder has finished its
    // `cd`; the path not existing here shows that the mount is invisible to this process. Going on
    // earlier would test an ordinary, resolvable directory.
    ASSERT_TRUE(test_support::poll_until(10s, 10ms, [&] {
        std::error_code error;
        return fs::read_symlink(link, error) == mount_point / "hidden" && !fs::exists(mount_point / "hidden");
    })) << "the holder did not get into its own mount";

    ScopedEnv elsewhere{"TMPDIR", link.string()};
    auto result = install(appimage_pattern(4096, 6));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, UpdateErrorKind::IoError);
    EXPECT_NE(result.error().message.find(link.string()), std::string::npos) << result.error().message;
    EXPECT_FALSE(used.has_value()) << "a temporary directory was made in " << *used;
    expect_untouched();
}

// Somebody else's uid, for directories that must not be trusted.
constexpr uid_t other_user = 4343;

TEST_F(AppImageInstall, a_temporary_location_that_somebody_else_could_change_is_passed_over)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving directories to other users needs root";
    // The process runs as root here, so uid 0 is "us". In the last row the inner directory is
    // created by this process and belongs to it; the refusal must therefore come from checking the
    // parent, which other_user owns.
    struct Row {
        const char* what;
        uid_t owner;
        unsigned mode;
        const char* inside;  // made below the given directory, as TMPDIR; empty: TMPDIR itself
        bool used;           // TMPDIR used; else the cache directory is
    } rows[] = {
        {"owned by us", 0, 0700, "", true},
        {"root's and sticky, like /tmp", 0, 01777, "", true},
        {"another user's", other_user, 0755, "", false},
        {"ours, but group-writable", 0, 0770, "", false},
        {"ours, inside another user's", other_user, 0755, "mine", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path given = scratch / "given";
        fs::create_directories(given);
        ASSERT_EQ(::chown(given.c_str(), row.owner, row.owner), 0);
        // Set explicitly because the mode create_directories gives depends on the umask, and the
        // sticky and group-write bits are what the rows are about.
        ASSERT_EQ(::chmod(given.c_str(), row.mode), 0);
        const fs::path location = *row.inside ? given / row.inside : given;
        fs::create_directories(location);
        ScopedEnv tmpdir_here{"TMPDIR", location.string()};

        Bytes next = appimage_pattern(64 * 1024, row.mode);
        ASSERT_TRUE(install(next).has_value());
        EXPECT_EQ(read_file(app), next);
        ASSERT_TRUE(used.has_value());
        // When TMPDIR is passed over, the installation still succeeds, through the cache directory
        // as the next candidate.
        EXPECT_EQ(used->parent_path(), row.used ? location : cache);
        EXPECT_TRUE(list_directory(location).empty());
        EXPECT_TRUE(list_directory(cache).empty());
        // The next row needs a directory with its own owner, mode and contents, so nothing of this
        // one may stay.
        fs::remove_all(given);
    }
}

TEST_F(AppImageInstall, no_location_that_only_we_can_change_is_an_error_with_nothing_changed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving directories to other users needs root";
    // These are all three candidates: TMPDIR, the cache and the AppImage's own directory. With
    // none left, the error is NoTemporaryDirectory and not the IoError of a location that failed.
    // Root can still list them, so expect_untouched() works afterwards.
    for (const fs::path& directory : {tmp, cache, app.parent_path()})
        ASSERT_EQ(::chown(directory.c_str(), other_user, other_user), 0);
    auto result = install(appimage_pattern(4096, 8));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, UpdateErrorKind::NoTemporaryDirectory);
    EXPECT_EQ(result.error().message, "failed to create temporary directory");
    expect_untouched();
}

TEST_F(AppImageInstall, an_empty_tmpdir_counts_as_unset)
{
    // "/tmp" is taken, as for an unset TMPDIR; where /tmp lies on another
    // device than the scratch directory, the cache directory after it is used.
    ScopedEnv empty{"TMPDIR", ""};
    struct stat system_tmp {
    }, here{};
    ASSERT_EQ(::stat("/tmp", &system_tmp), 0);
    ASSERT_EQ(::stat(app.parent_path().c_str(), &here), 0);
    Bytes next = appimage_pattern(64 * 1024, 9);
    ASSERT_TRUE(install(next).has_value());
    EXPECT_EQ(read_file(app), next);
    ASSERT_TRUE(used.has_value());
    // The expected path is made canonical because /tmp may itself be a symbolic link. Equal st_dev
    // values mean that /tmp and the AppImage's directory are on one device.
    EXPECT_EQ(used->parent_path(), system_tmp.st_dev == here.st_dev ? fs::canonical("/tmp") : cache);
    EXPECT_TRUE(list_directory(tmp).empty()) << "the TMPDIR of the fixture is not in force";
}

TEST_F(AppImageInstall, a_missing_installation_path_is_an_io_error_and_creates_nothing)
{
    // The package offered is well formed, so the error can be put down to the missing target. The
    // installer replaces an existing file and must not create one at that path.
    fs::remove(app);
    auto result = install(appimage_pattern(4096, 7));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, UpdateErrorKind::IoError);
    EXPECT_FALSE(fs::exists(app));
    EXPECT_TRUE(list_directory(tmp).empty());
}

}  // namespace
