// The built .deb, .rpm and AppDir: what each holds, the packaging marker of
// the executable in each, what the update path needs declared, lintian's
// verdict, the release tool's own packages, and the AppDir started through
// its AppRun under the X server of the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/packaging/support.h"

namespace {

using namespace packaging_test;

// Relative paths, so that they can be joined to any unpack root: with a leading slash, operator/
// would drop the root and the test would look at the machine's own files. The AppDir must hold the
// same files.
const std::vector<std::string> desktop_files = {
    "usr/share/applications/com.quillmoor.tallyvox.desktop",
    "usr/share/metainfo/com.quillmoor.tallyvox.metainfo.xml",
    "usr/share/icons/hicolor/32x32/apps/com.quillmoor.tallyvox.png",
    "usr/share/icons/hicolor/128x128/apps/com.quillmoor.tallyvox.png",
    "usr/share/icons/hicolor/256x256/apps/com.quillmoor.tallyvox.png",
};

// Each page is expected in its own package and must be absent from the other's.
const std::string shell_page = "usr/share/man/man1/tallyvox.1.gz";
const std::string release_page = "usr/share/man/man1/tallyvox-release.1.gz";

// Returns the output of the marker tool with its newline, which is why callers compare with
// "deb\n" and the like. A failed run is recorded, but the test goes on.
std::string marker_of(const fs::path& executable)
{
    Outcome shown = run({marker_tool().string(), executable.string()});
    EXPECT_EQ(shown.status, 0) << shown.err;
    return shown.out;
}

// Renders the page with man instead of only looking for the file. Formatter warnings go to stderr
// and need not change the exit status, so stderr must be empty as well. The fixed width keeps the
// result independent of the terminal.
void expect_page_renders(const fs::path& root, const std::string& page)
{
    EXPECT_TRUE(fs::is_regular_file(root / page)) << page;
    Outcome shown = run({"man", "--warnings", "-l", (root / page).string()}, {{"MANWIDTH", "80"}});
    EXPECT_EQ(shown.status, 0) << page << ": " << shown.err;
    EXPECT_TRUE(shown.err.empty()) << page << ": " << shown.err;
    EXPECT_NE(shown.out.find("NAME"), std::string::npos) << shown.out;
}

// The installed layout both system packages share, unpacked below `root`.
// The release tool and its page are the team's: they ship on their own.
void expect_system_layout(const fs::path& root)
{
    EXPECT_TRUE(fs::is_regular_file(root / "usr/bin/tallyvox"));
    EXPECT_TRUE(fs::is_regular_file(root / "usr/lib/Tallyvox/resources/runtime/server.mjs"));
    for (const std::string& file : desktop_files)
        EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
    expect_page_renders(root, shell_page);
    // Keeps the split between the packages: the release tool must not slip into the shell's
    // package.
    EXPECT_FALSE(fs::exists(root / release_page));
    EXPECT_FALSE(fs::exists(root / "usr/bin/tallyvox-release"));
    // The tools are the target system's, whatever the build machine had.
    const fs::path tools = root / "usr/lib/Tallyvox/resources/bin";
    for (const char* tool : {"node", "ffmpeg"}) {
        // is_symlink looks at the link itself. The unpacked tree has no usr/bin/node, so a check
        // that followed the link would depend on a file that another package brings.
        ASSERT_TRUE(fs::is_symlink(tools / tool)) << tool;
        fs::path target = fs::read_symlink(tools / tool);
        // An absolute target would make the join below discard the tools path and lead out of the
        // unpacked tree.
        EXPECT_TRUE(target.is_relative()) << target;
        // Worked out on the text of the path, as the target does not exist here. With
        // ../../../../bin/node, for example, the four steps climb from
        // usr/lib/Tallyvox/resources/bin to usr, which gives usr/bin/node.
        EXPECT_EQ((tools / target).lexically_normal(), root / "usr/bin" / tool);
    }
}

TEST(Packages, the_deb_holds_the_installed_layout_and_its_executable_reads_deb)
{
    fs::path deb = built_package(".deb");
    ASSERT_FALSE(deb.empty());
    TempDir root;
    // Unpacks the files without installing the package, so it runs no maintainer scripts and
    // leaves the system unchanged.
    Outcome extracted = run({"dpkg-deb", "-x", deb.string(), root.path().string()});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    expect_system_layout(root.path());
    EXPECT_EQ(marker_of(root / "usr/bin/tallyvox"), "deb\n");
    EXPECT_TRUE(fs::is_regular_file(root / "usr/share/doc/tallyvox/copyright"));

    Outcome depends = run({"dpkg-deb", "-f", deb.string(), "Depends"});
    ASSERT_EQ(depends.status, 0) << depends.err;
    // A substring search, so version limits and the order of the entries may change freely.
    for (const char* package : {"nodejs", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libc6"})
        EXPECT_NE(depends.out.find(package), std::string::npos) << package << " in " << depends.out;
    // What the update path runs: pkexec, else sudo with a password dialog.
    Outcome recommends = run({"dpkg-deb", "-f", deb.string(), "Recommends"});
    ASSERT_EQ(recommends.status, 0) << recommends.err;
    // Here the order counts: the text on the left of the bar is the preferred alternative, so
    // "sudo | pkexec" would fail.
    for (const char* alternatives : {"pkexec | sudo", "zenity | kdialog"})
        EXPECT_NE(recommends.out.find(alternatives), std::string::npos) << alternatives << " in " << recommends.out;
}

TEST(Packages, the_rpm_holds_the_installed_layout_and_its_executable_reads_rpm)
{
    fs::path rpm = built_package(".rpm");
    ASSERT_FALSE(rpm.empty());
    TempDir root;
    // cpio unpacks into the current directory, hence the cd first. -d creates the directories that
    // are needed, and the quotes keep paths with spaces whole.
    Outcome extracted =
        shell("cd '" + root.path().string() + "' && rpm2cpio '" + rpm.string() + "' | cpio -idm --quiet");
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    expect_system_layout(root.path());
    EXPECT_EQ(marker_of(root / "usr/bin/tallyvox"), "rpm\n");

    // -p asks the package file instead of the database of installed packages, so the test also
    // works on a system where nothing was installed by rpm.
    Outcome requirements = run({"rpm", "-qp", "--requires", rpm.string()});
    ASSERT_EQ(requirements.status, 0) << requirements.err;
    // The libraries are named by soname and word size, unlike the package names in the deb.
    for (const char* requirement : {"nodejs", "libgtk-3.so.0()(64bit)", "libwebkit2gtk-4.1.so.0()(64bit)"})
        EXPECT_NE(requirements.out.find(requirement), std::string::npos) << requirement << " in " << requirements.out;
    Outcome recommends = run({"rpm", "-qp", "--recommends", rpm.string()});
    ASSERT_EQ(recommends.status, 0) << recommends.err;
    for (const char* alternatives : {"(/usr/bin/pkexec or /usr/bin/sudo)", "(/usr/bin/zenity or /usr/bin/kdialog)"})
        EXPECT_NE(recommends.out.find(alternatives), std::string::npos) << alternatives << " in " << recommends.out;
}

// What an unpacked release tool package holds: the tool, which runs, and its
// page; nothing of the shell.
void expect_release_tool_layout(const fs::path& root)
{
    const fs::path tool = root / "usr/bin/tallyvox-release";
    // Ends the helper when the tool is missing, as the run below would have nothing to start.
    ASSERT_TRUE(fs::is_regular_file(tool));
    // Running the tool from the unpacked tree also shows that it starts without the shell's files
    // beside it, which the checks below require to be absent.
    Outcome help = run({tool.string(), "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("tallyvox-release"), std::string::npos) << help.out;
    expect_page_renders(root, release_page);
    EXPECT_FALSE(fs::exists(root / "usr/bin/tallyvox"));
    EXPECT_FALSE(fs::exists(root / "usr/lib/Tallyvox"));
    EXPECT_FALSE(fs::exists(root / shell_page));
}

TEST(ReleaseToolPackages, the_deb_holds_the_tool_and_its_page_only)
{
    fs::path deb = built_package(".deb", release_tool_package_dir());
    ASSERT_FALSE(deb.empty());
    // The underscore ends the package name in a deb file name, so this cannot match the shell's
    // own package. An rpm file name has a hyphen in that place.
    EXPECT_TRUE(deb.filename().string().starts_with("tallyvox-release_")) << deb;
    TempDir root;
    Outcome extracted = run({"dpkg-deb", "-x", deb.string(), root.path().string()});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    expect_release_tool_layout(root.path());
    EXPECT_TRUE(fs::is_regular_file(root / "usr/share/doc/tallyvox-release/copyright"));
}

TEST(ReleaseToolPackages, the_rpm_holds_the_tool_and_its_page_only)
{
    fs::path rpm = built_package(".rpm", release_tool_package_dir());
    ASSERT_FALSE(rpm.empty());
    EXPECT_TRUE(rpm.filename().string().starts_with("tallyvox-release-")) << rpm;
    TempDir root;
    Outcome extracted =
        shell("cd '" + root.path().string() + "' && rpm2cpio '" + rpm.string() + "' | cpio -idm --quiet");
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    expect_release_tool_layout(root.path());
}

TEST(Packages, lintian_finds_no_error_and_no_warning_in_any_deb)
{
    // Both packages are judged separately, so an unclean release tool package is reported even
    // when the shell's passes.
    for (const fs::path& dir : {package_dir(), release_tool_package_dir()}) {
        fs::path deb = built_package(".deb", dir);
        ASSERT_FALSE(deb.empty());
        // Informational tags (hardening hints, for one) are not a verdict.
        Outcome verdict = run({"lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", deb.string()});
        // --fail-on already turns errors and warnings into a failing status. The searches for "E:
        // " and "W: " check the printed tags as well, and the display limit of 0 has all of them
        // shown.
        EXPECT_EQ(verdict.status, 0) << deb << "\n" << verdict.out << verdict.err;
        EXPECT_EQ(verdict.out.find("E: "), std::string::npos) << deb << "\n" << verdict.out;
        EXPECT_EQ(verdict.out.find("W: "), std::string::npos) << deb << "\n" << verdict.out;
    }
}

TEST(AppDir, holds_what_an_appimage_needs_and_its_executable_reads_appimage)
{
    const fs::path dir = appdir();
    EXPECT_EQ(marker_of(dir / "usr/bin/tallyvox"), "appimage\n");
    // Masking leaves just the owner's execute bit, so the other permissions of AppRun may be
    // anything.
    EXPECT_EQ(fs::status(dir / "AppRun").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // The desktop entry and icon are needed at the top of the AppDir, where AppImage tools look
    // for them, in addition to the copies below usr/share.
    EXPECT_TRUE(fs::is_regular_file(dir / "com.quillmoor.tallyvox.desktop"));
    EXPECT_TRUE(fs::is_regular_file(dir / "com.quillmoor.tallyvox.png"));
    // exists follows links, so a .DirIcon that is a dangling link fails.
    EXPECT_TRUE(fs::exists(dir / ".DirIcon"));
    for (const std::string& file : desktop_files)
        EXPECT_TRUE(fs::is_regular_file(dir / file)) << file;
    EXPECT_TRUE(fs::is_regular_file(dir / "usr/lib/Tallyvox/resources/runtime/server.mjs"));
    EXPECT_TRUE(fs::is_regular_file(dir / shell_page));
    EXPECT_FALSE(fs::exists(dir / release_page));
    EXPECT_FALSE(fs::exists(dir / "usr/bin/tallyvox-release"));

    // The system packages only link to the target's node; here the one in the AppDir must run, so
    // it is started and its version looked at.
    Outcome version = run({(dir / "usr/lib/Tallyvox/resources/bin/node").string(), "--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_TRUE(version.out.starts_with("v")) << version.out;
}

TEST(AppDir, starts_through_its_apprun_with_appdir_set_and_shows_the_page)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X server (DISPLAY)";
    // Resolved first because the paths of the running process are compared with it below. A link
    // anywhere in the build path would otherwise make equal places look different.
    const fs::path dir = fs::canonical(appdir());
    // A new home for each run keeps settings of the user or of an earlier run out of the test.
    TempDir home;
    Child app = start({(dir / "AppRun").string()}, shell_environment(home.path()), home / "stderr");

    auto server = wait_server(app.pid());
    ASSERT_TRUE(server) << "no runtime server started";
    EXPECT_EQ(server->cwd, dir / "usr/lib/Tallyvox/resources/runtime");
    // The link is resolved because a running process is known by the real file behind it.
    EXPECT_EQ(server->exe, fs::canonical(dir / "usr/lib/Tallyvox/resources/bin/node"));
    EXPECT_EQ(server->environment["SHELL_MANAGED"], "1");
    // Read from the application's own process, not from the server's: AppRun has to set APPDIR for
    // the shell itself.
    EXPECT_EQ(environment_of(app.pid())["APPDIR"], dir.string());
    const std::string port = server->environment["PORT"];
    // Indexing the environment yields an empty string for a variable that is not set, so a missing
    // PORT is caught here before the page is asked for.
    ASSERT_FALSE(port.empty());

    auto window = wait_window(app.pid(), "Tallyvox");
    ASSERT_TRUE(window) << "no window titled Tallyvox";
    EXPECT_EQ(window->wm_class_name, "quillmoor.tallyvox");
    std::string page = test_support::runtime_page(server->environment);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
    EXPECT_NE(page.find("Tallyvox runtime"), std::string::npos);

    // Closing the window must end the application by itself, with status 0 and within 20 seconds.
    close_window(window->id);
    EXPECT_EQ(app.wait_exit(20s), 0);
}

TEST(AppImage, the_image_made_from_the_appdir_starts_from_its_mount_and_shows_the_page)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X server (DISPLAY)";
    const fs::path image = appimage();
    if (!fs::exists(image))
        GTEST_SKIP() << "no AppImage: its tooling (packaging/appimage) is not built here";
    // Without these conditions the image cannot be mounted here, so the test is skipped rather
    // than reported as a failure of the package.
    if (::geteuid() != 0 || !fs::exists("/dev/fuse"))
        GTEST_SKIP() << "mounting the image needs FUSE, which works for root here";
    TempDir home;
    Child app = start({image.string()}, shell_environment(home.path()), home / "stderr");

    auto server = wait_server(app.pid());
    ASSERT_TRUE(server) << "no runtime server started";
    // The mount point is the runtime's choice; the layout below it is ours.
    const fs::path mount = server->environment["APPDIR"];
    ASSERT_FALSE(mount.empty());
    EXPECT_EQ(server->cwd, mount / "usr/lib/Tallyvox/resources/runtime");
    // Has to be resolved while the application runs, as the mount goes away with it.
    EXPECT_EQ(server->exe, fs::canonical(mount / "usr/lib/Tallyvox/resources/bin/node"));
    // APPIMAGE names the image file itself, in contrast to APPDIR, which names the place where its
    // content is mounted.
    EXPECT_EQ(server->environment["APPIMAGE"], fs::canonical(image).string());
    const std::string port = server->environment["PORT"];
    ASSERT_FALSE(port.empty());

    auto window = wait_window(app.pid(), "Tallyvox");
    ASSERT_TRUE(window) << "no window titled Tallyvox";
    std::string page = test_support::runtime_page(server->environment);
    EXPECT_NE(page.find("Tallyvox runtime"), std::string::npos) << page.substr(0, 200);

    close_window(window->id);
    EXPECT_EQ(app.wait_exit(20s), 0);
}

}  // namespace
