// Real installations: a tiny .deb made here with dpkg-deb, installed by a
// Debian-marked copy of the helper through a fake pkexec that simply runs the
// installer command, or through the real sudo with the password a fake dialog
// gives, then removed again whatever happened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support.h"

namespace {

using namespace install_test;

constexpr const char* fixture_package = "tallyvox-test-fixture";
const fs::path fixture_file = "/usr/share/tallyvox-test-fixture/hello.txt";
// TearDown checks this path only when SetUp found it missing, so a machine that already has the
// directory does not fail the tests.
const fs::path never_touched = "/usr/lib/Tallyvox";

class RealDpkg : public ::testing::Test {
protected:
    // The guards come before anything that changes the system. GTEST_SKIP returns from SetUp, so
    // the purge at the end is reached only as root, with the opt-in given and dpkg-deb present.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "installing a package with dpkg needs root";
        if (!system_tests_enabled())
            GTEST_SKIP() << "changes the system: runs only with CI=true or TALLYVOX_SYSTEM_TESTS=1";
        if (run({"dpkg-deb", "--version"}).exit_status != 0)
            GTEST_SKIP() << "dpkg-deb is not installed";
        app_dir_existed_ = fs::exists(never_touched);
        // Clears what an interrupted earlier run may have left, so that the file and package
        // status read later come from this test's own installation.
        remove_fixture();
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown even after a skip in SetUp. Without this return the purge
        // would run on a system that has not opted in. The skip inside the sudo test also lands
        // here, but it happens before that test installs anything.
        if (IsSkipped())
            return;
        remove_fixture();
        EXPECT_FALSE(fs::exists(fixture_file));
        if (!app_dir_existed_) {
            EXPECT_FALSE(fs::exists(never_touched));
        }
    }

    // The outcome is dropped on purpose: purging a package that is not installed is the usual case
    // in SetUp. TearDown judges the removal by whether the fixture file is gone.
    static void remove_fixture() { run({"dpkg", "--purge", fixture_package}); }

    bool app_dir_existed_ = false;
};

fs::path make_fixture_deb(const fs::path& scratch)
{
    fs::path root = scratch / "root";
    write_text(root / "DEBIAN" / "control",
               "Package: tallyvox-test-fixture\n"
               "Version: 1.0.0\n"
               "Architecture: all\n"
               "Maintainer: Tallyvox tests <tests@tallyvox.invalid>\n"
               "Description: fixture installed and removed by the installer tests\n");
    write_text(root / "usr" / "share" / "tallyvox-test-fixture" / "hello.txt", "installed by the test\n");
    fs::path deb = scratch / "fixture.deb";
    // With --root-owner-group the packaged files belong to root whoever owns the scratch tree. A
    // failed build is recorded by EXPECT, because ASSERT cannot be used in a function that returns
    // a value, so the path is returned even then.
    Outcome built = run({"dpkg-deb", "--root-owner-group", "--build", root.string(), deb.string()});
    EXPECT_EQ(built.exit_status, 0) << built.output;
    return deb;
}

fs::path make_debian_helper(const fs::path& scratch)
{
    fs::path helper = scratch / "tvx-install-helper";
    // The marker program is given a copy, which leaves the built helper as it was for other tests.
    fs::copy_file(helper_program(), helper);
    Outcome marked = run({marker_program().string(), helper.string(), "deb"});
    EXPECT_EQ(marked.exit_status, 0) << marked.output;
    return helper;
}

TEST_F(RealDpkg, a_debian_copy_installs_a_real_package_with_dpkg)
{
    Scratch scratch;
    const fs::path deb = make_fixture_deb(scratch.path());
    const fs::path helper = make_debian_helper(scratch.path());

    fs::path bin = scratch / "bin";
    // The exec keeps the arguments intact and makes the command's exit status that of the fake, so
    // a failing dpkg would still be seen as failing.
    write_text(bin / "pkexec", "#!/bin/sh\nexec \"$@\"\n", 0755);
    fs::path tmp = scratch / "tmp";
    fs::create_directories(tmp);

    // The fake's directory stands first on PATH and so wins over a real pkexec, while the system
    // directories behind it still supply dpkg. The AppImage path names a file that is not created.
    Outcome installed = run({helper.string(), (scratch / "unused.AppImage").string(), deb.string()},
                            {{"PATH", bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}, {"TMPDIR", tmp.string()}});
    ASSERT_EQ(installed.exit_status, 0) << installed.output;
    EXPECT_NE(installed.output.find("with pkexec\n"), std::string::npos) << installed.output;
    EXPECT_EQ(read_text(fixture_file), "installed by the test\n");
    Outcome status = run({"dpkg-query", "-W", "-f=${Status}", fixture_package});
    EXPECT_EQ(status.output, "install ok installed");
    EXPECT_TRUE(list_directory(tmp).empty());
}

// A user of this test alone, with a password, whom a sudoers drop-in of this
// test alone lets run anything as root and who keeps no sudo time stamp
// (timestamp_timeout=0): both go again when the test ends.
class SudoUser {
public:
    // The process id keeps simultaneous runs apart: process 4711 gets the user tvxsudo4711 and the
    // drop-in /etc/sudoers.d/tvxsudo4711. Failures do not throw; they leave ready_ false, which
    // the caller has to check.
    SudoUser() : name_("tvxsudo" + std::to_string(::getpid())), drop_in_("/etc/sudoers.d/" + name_)
    {
        made_ = run({"useradd", "--no-create-home", "--shell", "/bin/sh", name_}).exit_status == 0;
        if (!made_)
            return;
        const fs::path input = fs::temp_directory_path() / (name_ + ".chpasswd");
        write_text(input, name_ + ":" + password() + "\n", 0600);
        // The password travels in a file of mode 0600 rather than in an argument list, and the
        // path is passed as $0 so that the shell does not parse it as script text.
        Outcome set = run({"sh", "-c", "chpasswd < \"$0\"", input.string()});
        fs::remove(input);
        // sudo ignores names containing a dot in sudoers.d, so the staged file has no effect until
        // it is renamed.
        const fs::path staged = drop_in_.string() + ".new";
        write_text(staged,
                   "Defaults:" + name_ + " timestamp_timeout=0\nDefaults:" + name_ + " !lecture\n" + name_ +
                       " ALL=(root) ALL\n",
                   0440);
        // The order matters: the rename puts the rules into force only after the password was set
        // and visudo accepted the syntax, since a broken drop-in could disturb sudo for the whole
        // system.
        ready_ = set.exit_status == 0 && run({"visudo", "-cqf", staged.string()}).exit_status == 0 &&
                 ::rename(staged.c_str(), drop_in_.c_str()) == 0;
    }
    ~SudoUser()
    {
        // Both names are removed because the constructor may have stopped before or after the
        // rename; removing a missing file is no error. The user is deleted only if useradd
        // succeeded here, so an account that existed before is left alone.
        fs::remove(drop_in_);
        fs::remove(drop_in_.string() + ".new");
        if (made_)
            run({"userdel", name_});
    }
    SudoUser(const SudoUser&) = delete;
    SudoUser& operator=(const SudoUser&) = delete;

    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }
    static std::string password() { return "a sudo test password"; }

private:
    // Must stay declared before drop_in_, whose initialiser reads it.
    std::string name_;
    fs::path drop_in_;
    bool made_ = false;
    bool ready_ = false;
};

TEST_F(RealDpkg, the_password_path_installs_with_a_sudo_that_keeps_no_time_stamp)
{
    if (run({"sudo", "-V"}).exit_status != 0)
        GTEST_SKIP() << "sudo is not installed";
    SudoUser user;
    ASSERT_TRUE(user.ready()) << "could not make the test user and its sudoers drop-in";

    Scratch scratch;
    // The user reaches the helper, the package and the fakes; TMPDIR is theirs.
    fs::permissions(scratch.path(), fs::perms(0755));
    const fs::path deb = make_fixture_deb(scratch.path());
    const fs::path helper = make_debian_helper(scratch.path());
    fs::path bin = scratch / "bin";
    // No polkit agent: the password is asked for next.
    write_text(bin / "pkexec", "#!/bin/sh\nexit 126\n", 0755);
    write_text(bin / "zenity", "#!/bin/sh\nprintf '%s\\n' '" + SudoUser::password() + "'\n", 0755);
    fs::path tmp = scratch / "tmp";
    fs::create_directories(tmp);
    // The trailing colon also hands the directory to the user's login group. The helper, no longer
    // root, could not write to its TMPDIR or HOME otherwise.
    ASSERT_EQ(run({"chown", user.name() + ":", tmp.string()}).exit_status, 0);
    fs::permissions(tmp, fs::perms(0700));

    // setpriv drops the user, the group and the supplementary groups, so the helper starts without
    // root's rights and has to gain them through sudo.
    Outcome installed = run(
        {"setpriv", "--reuid=" + user.name(), "--regid=" + user.name(), "--init-groups", "--", helper.string(),
         (scratch / "unused.AppImage").string(), deb.string()},
        {{"PATH", bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}, {"TMPDIR", tmp.string()}, {"HOME", tmp.string()}});
    ASSERT_EQ(installed.exit_status, 0) << installed.output;
    EXPECT_NE(installed.output.find("with GUI sudo\n"), std::string::npos) << installed.output;
    EXPECT_EQ(installed.output.find(SudoUser::password()), std::string::npos) << "the password reached a record";
    EXPECT_EQ(read_text(fixture_file), "installed by the test\n");
    Outcome status = run({"dpkg-query", "-W", "-f=${Status}", fixture_package});
    EXPECT_EQ(status.output, "install ok installed");
    EXPECT_TRUE(list_directory(tmp).empty());
}

}  // namespace
