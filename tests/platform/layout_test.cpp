// The window shell end to end, resource and data directories, from copied executables: the probe application under a
// real X server with real WebKit, driven and observed from outside.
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

#include "tests/platform/platform_test.h"
#include "tests/platform/run.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/paths.h"
#include "tests/support/test_servers.h"

using namespace std::chrono_literals;
using namespace platform_tests;

// ---- Resource and data directories, from copied executables ----

struct LayoutCase {
    // Becomes the test's name suffix, so it may hold only letters, digits and underscores and must
    // be unique in the suite.
    const char* name;
    const char* exe;                    // where the probe is copied, below the temp dir
    std::vector<const char*> dirs;      // made below the temp dir
    std::vector<const char*> markers;   // build markers made below the temp dir
    // Without a value the case has no APPDIR of its own to pass on, which is not the same as an
    // empty string.
    std::optional<std::string> appdir;  // "APPDIR"
    std::string expected;               // "{T}" is the (canonical) temp dir
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class Layout : public ::testing::TestWithParam<LayoutCase> {};

// Builds the case's directory tree, copies the probe into it and lets the copy report which
// resource directory it finds. The copy matters because the answer depends on where the executable
// lies, so running the probe from its build directory would test one layout only.
TEST_P(Layout, resource_dir_follows_the_layout)
{
    REQUIRE_DISPLAY();
    const auto& c = GetParam();
    TempDir dir;
    // The expected text is compared literally with the paths the probe prints, so a temp dir
    // reached through a symlink has to be resolved first.
    const auto root = fs::canonical(dir.path());
    for (auto d : c.dirs)
        fs::create_directories(root / d);
    for (auto m : c.markers)
        write_file(root / m, "");
    const auto exe = root / c.exe;
    // copy_file doesn't create parent directories; one that already exists is no error here.
    fs::create_directories(exe.parent_path());
    fs::copy_file(probe_path, exe);
    // Makes sure the copy can be executed by its owner.
    fs::permissions(exe, fs::perms::owner_all);

    probe::Env env = gui_env({{"APPDIR", c.appdir}});
    auto outcome = probe::run(exe.string(), {"paths"}, env);
    // With a temp dir of /tmp/x, "{T}/target/debug" becomes "/tmp/x/target/debug". Only the first
    // placeholder is replaced, and a fixed path such as "/usr/lib/Tallyvox" passes through
    // unchanged.
    std::string expected = c.expected;
    if (auto at = expected.find("{T}"); at != std::string::npos)
        expected.replace(at, 3, root.string());
    // Comparing whole lists also catches a second "resource_dir" line.
    EXPECT_EQ(probe::lines_starting(outcome.out, "resource_dir "), std::vector<std::string>{"resource_dir " + expected})
        << outcome.out << outcome.err;
}

// The cases fix an order: a marked build directory, then ../lib/Tallyvox beside the executable's
// directory if it exists, then usr/lib/Tallyvox below APPDIR, then /usr/lib/Tallyvox. For
// usr/bin/app the second rule gives {T}/usr/lib/Tallyvox, and for target/debug/app without a
// marker it gives {T}/target/lib/Tallyvox. An APPDIR that is not valid UTF-8 counts as none.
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

// The installed directory is itself a symlink here, usr/lib/Tallyvox to real/Tallyvox, and the
// probe must report where it leads, not the path it was found by.
TEST(Layout, installed_directory_is_made_canonical)
{
    REQUIRE_DISPLAY();
    TempDir dir;
    const auto root = fs::canonical(dir.path());
    fs::create_directories(root / "real/Tallyvox");
    fs::create_directories(root / "usr/lib");
    fs::create_directory_symlink(root / "real/Tallyvox", root / "usr/lib/Tallyvox");
    fs::create_directories(root / "usr/bin");
    fs::copy_file(probe_path, root / "usr/bin/app");
    fs::permissions(root / "usr/bin/app", fs::perms::owner_all);
    auto outcome = probe::run((root / "usr/bin/app").string(), {"paths"}, gui_env());
    EXPECT_EQ(probe::lines_starting(outcome.out, "resource_dir "),
              std::vector<std::string>{"resource_dir " + (root / "real/Tallyvox").string()})
        << outcome.out;
}

// The link lies in bin, where there is neither a marker nor a "target" above it. Getting
// target/debug as the answer therefore proves that the probe looked at the file behind the link.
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
    fs::create_symlink(root / "target/debug/app", root / "bin/app");
    auto outcome = probe::run((root / "bin/app").string(), {"paths"}, gui_env());
    EXPECT_EQ(probe::lines_starting(outcome.out, "resource_dir "),
              std::vector<std::string>{"resource_dir " + (root / "target/debug").string()})
        << outcome.out;
}

// Two runs of the probe: first with absolute values that are to be taken over, then with values
// that have to be passed over in favour of the defaults.
TEST(Layout, app_data_dir_and_installation_path_from_the_environment)
{
    REQUIRE_DISPLAY();
    // APPDIR names the probe's own directory, so the executable runs below it, which APPIMAGE
    // needs in order to count.
    auto outcome = probe::run(probe_path, {"paths"},
                              gui_env({{"XDG_DATA_HOME", "/data/home"},
                                       {"APPIMAGE", "/apps/Tallyvox.AppImage"},
                                       {"APPDIR", probe_dir().string()}}));
    EXPECT_EQ(probe::lines_starting(outcome.out, "app_data_dir "),
              std::vector<std::string>{"app_data_dir /data/home/quillmoor.tallyvox"});
    EXPECT_EQ(probe::lines_starting(outcome.out, "installation "),
              std::vector<std::string>{"installation /apps/Tallyvox.AppImage"});

    // The XDG base directory rules call for absolute paths, so the relative value is ignored and
    // the data directory falls back to .local/share below HOME. Without APPIMAGE the installation
    // is the executable itself.
    outcome = probe::run(probe_path, {"paths"},
                         gui_env({{"XDG_DATA_HOME", "relative/dir"}, {"HOME", "/home/someone"}, {"APPIMAGE", {}}}));
    EXPECT_EQ(probe::lines_starting(outcome.out, "app_data_dir "),
              std::vector<std::string>{"app_data_dir /home/someone/.local/share/quillmoor.tallyvox"});
    EXPECT_EQ(probe::lines_starting(outcome.out, "installation "),
              std::vector<std::string>{"installation " + fs::canonical(probe_path).string()});
}

struct InstallationCase {
    const char* name;
    const char* marker;                   // the copy's packaging marker
    // Must hold a value wherever `trusted` is true, because the test dereferences it to form the
    // expected path.
    std::optional<std::string> appimage;  // "APPIMAGE"; "{T}" is the temp dir
    std::optional<std::string> appdir;    // "APPDIR"
    bool trusted;                         // "APPIMAGE" is the installation, else the executable
};

void PrintTo(const InstallationCase& c, std::ostream* os)
{
    *os << c.name;
}

class InstallationPath : public ::testing::TestWithParam<InstallationCase> {};

// Marks a copy of the probe as a given kind of package, runs it with the case's APPIMAGE and
// APPDIR, and checks which path it names as the installation. Either variable can be inherited
// from some other program, so the build marker and the executable's place below APPDIR have to
// agree before APPIMAGE is believed.
TEST_P(InstallationPath, appimage_counts_only_for_an_appimage_build_running_below_appdir)
{
    REQUIRE_DISPLAY();
    const auto& c = GetParam();
    TempDir dir;
    const auto root = fs::canonical(dir.path());
    // The copy lies three levels below {T}/mnt, the directory that plays the mounted image.
    const auto exe = root / "mnt/usr/bin/app";
    fs::create_directories(exe.parent_path());
    // Has to exist, so that its case is refused for not containing the executable. The "{T}/gone"
    // case covers a directory that isn't there.
    fs::create_directories(root / "other-mnt");
    fs::copy_file(probe_path, exe);
    fs::permissions(exe, fs::perms::owner_all);
    // The marker is written into the copy, so the shared probe stays as it was built. Without it
    // the run would say nothing about the case, hence the ASSERT.
    const auto marked = probe::run(test_support::paths::marker_tool, {exe.string(), c.marker}, {});
    ASSERT_EQ(marked.status, 0) << marked.out << marked.err;

    // Works on its own copy of the value and leaves an unset one unset, so "no_appdir" and
    // "empty_appdir" remain different cases.
    auto expand = [&](std::optional<std::string> value) {
        if (value)
            if (auto at = value->find("{T}"); at != std::string::npos)
                value->replace(at, 3, root.string());
        return value;
    };
    const auto appimage = expand(c.appimage);
    auto outcome = probe::run(exe.string(), {"paths"}, gui_env({{"APPIMAGE", appimage}, {"APPDIR", expand(c.appdir)}}));
    // When APPIMAGE doesn't count, the expected answer is the copy's own path, already canonical
    // because root is.
    const std::string expected = c.trusted ? *appimage : exe.string();
    EXPECT_EQ(probe::lines_starting(outcome.out, "installation "), std::vector<std::string>{"installation " + expected})
        << outcome.out << outcome.err;
}

// The first two cases are accepted; each later one breaks a single condition. "{T}/mn" is a
// textual prefix of "{T}/mnt/usr/bin/app" but no directory above it, so a plain string comparison
// would wrongly accept it, while "{T}/mnt/" has to work despite its slash. The deb and rpm cases
// have matching variables and fail on the marker alone.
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
