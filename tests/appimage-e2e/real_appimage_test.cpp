// The Tallyvox AppImage as built for users, started as a user starts it:
// through its FUSE mount and, forced by APPIMAGE_EXTRACT_AND_RUN=1, through
// the extract-and-run path. Either way the shell must run in installed mode
// from the image's AppDir, show the page of the real runtime server, and leave
// no mount and no process behind once its window is closed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e_support.h"

namespace {

using namespace appimage_e2e;

constexpr auto start_timeout = 60s;  // two cores, WebKit and other tests beside it
constexpr auto exit_timeout = 30s;

struct Way {
    const char* name;
    bool extract;
};

void PrintTo(const Way& way, std::ostream* out)
{
    *out << way.name;
}

class RealAppImage : public ::testing::TestWithParam<Way> {};

std::string names_of(const std::vector<Process>& processes)
{
    std::string text;
    for (const Process& p : processes)
        text += std::to_string(p.pid) + " " + (p.args.empty() ? "?" : p.args.front()) + "\n";
    return text;
}

TEST_P(RealAppImage, starts_in_installed_mode_from_its_image_shows_the_page_and_leaves_nothing_behind)
{
    const Way way = GetParam();
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "needs an X server (DISPLAY)";
    std::string why;
    if (!way.extract && !fuse_usable(why))
        GTEST_SKIP() << why;
    const fs::path image = real_appimage();
    ASSERT_TRUE(fs::is_regular_file(image)) << image << " (made by packaging.build_packages)";

    shelltest::TempDir scratch;
    const fs::path root = fs::canonical(scratch.path());
    const std::string mark = new_mark();
    shelltest::Environment env = user_environment(root, mark);
    if (way.extract)
        env.set("APPIMAGE_EXTRACT_AND_RUN", "1");
    Launched app({image.string()}, env, root / "home", root, mark);

    auto server = wait_server(mark, start_timeout);
    ASSERT_TRUE(server) << "no runtime server started\n" << app.stderr_text();
    const fs::path appdir = server->environment["APPDIR"];
    ASSERT_FALSE(appdir.empty());
    if (way.extract) {
        EXPECT_EQ(appdir.parent_path(), root / "cache/tallyvox/appimage");
        EXPECT_TRUE(mounts_below(root).empty()) << "nothing is mounted on the extract-and-run path";
    } else {
        EXPECT_EQ(appdir.parent_path(), root / "tmp");
        EXPECT_TRUE(appdir.filename().string().starts_with(".mount_")) << appdir;
        EXPECT_TRUE(is_mounted(appdir)) << appdir << " is not a mount point";
    }
    // Installed mode: the real server of the image's AppDir, run by its Node.js.
    EXPECT_EQ(server->cwd, appdir / "usr/lib/Tallyvox/resources/runtime");
    EXPECT_EQ(server->exe, fs::canonical(appdir / "usr/lib/Tallyvox/resources/bin/node"));
    EXPECT_EQ(server->environment["APPIMAGE"], fs::canonical(image).string());
    EXPECT_EQ(server->environment["SHELL_MANAGED"], "1");
    EXPECT_FALSE(server->environment.count("RUNTIME_DIR"));

    auto shell = process(server->parent);
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->exe, appdir / "usr/bin/tallyvox");
    EXPECT_EQ(shell->environment["ARGV0"], image.string());

    auto window = wait_window(shell->pid, "Tallyvox", start_timeout);
    ASSERT_TRUE(window) << "no window titled Tallyvox\n" << app.stderr_text();
    const std::string page = test_support::runtime_page(server->environment);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
    EXPECT_NE(page.find("Tallyvox runtime"), std::string::npos) << page.substr(0, 400);

    shelltest::close_window(window->id);
    EXPECT_EQ(app.wait_exit(exit_timeout), 0) << app.stderr_text();
    const auto left = wait_marked_gone(mark, 10s);
    EXPECT_TRUE(left.empty()) << "left running:\n" << names_of(left);
    EXPECT_TRUE(mounts_below(root).empty());
    if (way.extract) {
        // The one complete extraction, kept for the next start; no temporary tree.
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(root / "cache/tallyvox/appimage"))
            entries.push_back(entry.path());
        EXPECT_EQ(entries, std::vector<fs::path>{appdir});
        EXPECT_TRUE(fs::is_regular_file(appdir / "usr/bin/tallyvox"));
    } else {
        EXPECT_FALSE(fs::exists(appdir)) << "the mount point is removed";
        for (const auto& entry : fs::directory_iterator(root / "tmp"))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".mount_")) << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, RealAppImage, ::testing::Values(Way{"fuse", false}, Way{"extract_and_run", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
