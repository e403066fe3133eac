// One real installation: a tiny .deb made here with dpkg-deb, installed by a
// Debian-marked copy of the helper through a fake pkexec that simply runs the
// installer command, then removed again whatever happened.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support.h"

namespace {

using namespace install_test;

constexpr const char* fixture_package = "tallyvox-test-fixture";
const fs::path fixture_file = "/usr/share/tallyvox-test-fixture/hello.txt";
const fs::path never_touched = "/usr/lib/Tallyvox";

class RealDpkg : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "installing a package with dpkg needs root";
        if (!system_tests_enabled())
            GTEST_SKIP() << "changes the system: runs only with CI=true or TALLYVOX_SYSTEM_TESTS=1";
        if (run({"dpkg-deb", "--version"}).exit_status != 0)
            GTEST_SKIP() << "dpkg-deb is not installed";
        app_dir_existed_ = fs::exists(never_touched);
        remove_fixture();
    }

    void TearDown() override
    {
        if (IsSkipped())
            return;
        remove_fixture();
        EXPECT_FALSE(fs::exists(fixture_file));
        if (!app_dir_existed_) {
            EXPECT_FALSE(fs::exists(never_touched));
        }
    }

    static void remove_fixture() { run({"dpkg", "--purge", fixture_package}); }

    bool app_dir_existed_ = false;
};

TEST_F(RealDpkg, a_debian_copy_installs_a_real_package_with_dpkg)
{
    Scratch scratch;
    fs::path root = scratch / "root";
    write_text(root / "DEBIAN" / "control",
               "Package: tallyvox-test-fixture\n"
               "Version: 1.0.0\n"
               "Architecture: all\n"
               "Maintainer: Tallyvox tests <tests@tallyvox.invalid>\n"
               "Description: fixture installed and removed by the installer tests\n");
    write_text(root / "usr" / "share" / "tallyvox-test-fixture" / "hello.txt", "installed by the test\n");
    fs::path deb = scratch / "fixture.deb";
    Outcome built = run({"dpkg-deb", "--root-owner-group", "--build", root.string(), deb.string()});
    ASSERT_EQ(built.exit_status, 0) << built.output;

    fs::path helper = scratch / "tvx-install-helper";
    fs::copy_file(helper_program(), helper);
    Outcome marked = run({marker_program().string(), helper.string(), "deb"});
    ASSERT_EQ(marked.exit_status, 0) << marked.output;

    fs::path bin = scratch / "bin";
    write_text(bin / "pkexec", "#!/bin/sh\nexec \"$@\"\n", 0755);
    fs::path tmp = scratch / "tmp";
    fs::create_directories(tmp);

    Outcome installed = run({helper.string(), (scratch / "unused.AppImage").string(), deb.string()},
                            {{"PATH", bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}, {"TMPDIR", tmp.string()}});
    ASSERT_EQ(installed.exit_status, 0) << installed.output;
    EXPECT_NE(installed.output.find("with pkexec\n"), std::string::npos) << installed.output;
    EXPECT_EQ(read_text(fixture_file), "installed by the test\n");
    Outcome status = run({"dpkg-query", "-W", "-f=${Status}", fixture_package});
    EXPECT_EQ(status.output, "install ok installed");
    EXPECT_TRUE(list_directory(tmp).empty());
}

}  // namespace
