// The .deb installed into this very system with dpkg, the installed shell
// started under the X server of the run, and the package removed again
// whatever happened. Root only, and only where changing the system is agreed
// to (CI=true or TALLYVOX_SYSTEM_TESTS=1).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/packaging/support.h"

namespace {

using namespace packaging_test;

const fs::path installed_resources = "/usr/lib/Tallyvox";

// SetUp decides whether the test may touch the system and records that in owned_; TearDown purges
// on the strength of that flag alone. GoogleTest calls TearDown after a skip in SetUp too, so the
// flag is what protects an installation that was there before.
class InstalledDeb : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "installing a package with dpkg needs root";
        if (!system_tests_enabled())
            GTEST_SKIP() << "changes the system: runs only with CI=true or TALLYVOX_SYSTEM_TESTS=1";
        // Someone's real installation is not ours to replace or remove.
        if (run({"dpkg-query", "-W", "tallyvox"}).status == 0 || fs::exists(installed_resources) ||
            fs::exists("/usr/bin/tallyvox"))
            GTEST_SKIP() << "Tallyvox is installed on this system already; leaving it alone";
        // Must stay the last step: each GTEST_SKIP above returns early and leaves the flag false.
        owned_ = true;
    }

    void TearDown() override
    {
        if (!owned_)
            return;
        // Runs after a failed assertion in the test body as well, since ASSERT only returns from
        // the body. The checks below it then show that no installed files stay behind.
        Outcome purged = run({"dpkg", "--purge", "tallyvox"});
        EXPECT_EQ(purged.status, 0) << purged.out << purged.err;
        EXPECT_FALSE(fs::exists(installed_resources));
        EXPECT_FALSE(fs::exists("/usr/bin/tallyvox"));
    }

    bool owned_ = false;
};

TEST_F(InstalledDeb, installs_with_dpkg_and_starts_in_installed_mode)
{
    fs::path deb = built_package(".deb");
    ASSERT_FALSE(deb.empty());
    Outcome installed = run({"dpkg", "-i", deb.string()}, {{"DEBIAN_FRONTEND", "noninteractive"}});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_EQ(run({"dpkg-query", "-W", "-f=${Status}", "tallyvox"}).out, "install ok installed");
    EXPECT_EQ(run({marker_tool().string(), "/usr/bin/tallyvox"}).out, "deb\n");
    // Both sides are resolved, so the packaged node may be a link as long as it ends at the
    // system's own node.
    EXPECT_EQ(fs::canonical(installed_resources / "resources/bin/node"), fs::canonical("/usr/bin/node"));

    // Skipping here still leaves the package to TearDown, and the installation checks above have
    // already run.
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "installed, but starting the shell needs an X server (DISPLAY)";
    // Declared before the child so that it is destroyed after it: the shell is killed before its
    // HOME and log directory goes.
    TempDir home;
    Child app = start({"/usr/bin/tallyvox"}, shell_environment(home.path()), home / "stderr");
    auto server = wait_server(app.pid());
    ASSERT_TRUE(server) << "no runtime server started";
    EXPECT_EQ(server->cwd, installed_resources / "resources/runtime");
    EXPECT_EQ(server->exe, fs::canonical("/usr/bin/node"));
    // operator[] yields an empty string for an unset variable, so its absence shows up as a failed
    // comparison.
    EXPECT_EQ(server->environment["SHELL_MANAGED"], "1");
    const std::string port = server->environment["PORT"];
    ASSERT_FALSE(port.empty());

    auto window = wait_window(app.pid(), "Tallyvox");
    ASSERT_TRUE(window) << "no window titled Tallyvox";
    EXPECT_EQ(window->wm_class_name, "quillmoor.tallyvox");
    std::string page = test_support::runtime_page(server->environment);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
    EXPECT_NE(page.find("Tallyvox runtime"), std::string::npos);

    close_window(window->id);
    // Closing the window has to end the shell by itself, with status 0 and within 20 seconds.
    EXPECT_EQ(app.wait_exit(20s), 0);
}

}  // namespace
