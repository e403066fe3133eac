// The .deb and .rpm paths, run by copies of the helper whose marker the
// marker tool has rewritten, with fake pkexec, zenity, kdialog and sudo as the
// only programs on PATH. Each fake records its arguments, whether the package
// file existed when it ran, and (sudo -S) what it got on standard input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "support.h"

namespace {

using namespace install_test;

// These are 21 bytes; the refusal test cuts them to 20 to check that a partial match is not
// enough.
const Bytes debian_signature = {0x21, 0x3C, 0x61, 0x72, 0x63, 0x68, 0x3E, 0x0A, 0x64, 0x65, 0x62,
                                0x69, 0x61, 0x6E, 0x2D, 0x62, 0x69, 0x6E, 0x61, 0x72, 0x79};

// Also shortens: a size below the length of `bytes` cuts the end off, as padded(debian_signature,
// 20) does.
Bytes padded(Bytes bytes, std::size_t size)
{
    bytes.resize(size, 0x0A);
    return bytes;
}

// The fakes append one line per call, so the number of lines is the number of calls. Empty text
// gives no lines, and the final line feed adds no empty one.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each test gets its own scratch tree with a marked helper, a directory of fakes that becomes the
// whole PATH, and a directory for their records. The order in which the installer tries pkexec,
// the password dialogs and plain sudo is then read back from those records.
class MarkedCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(bin);
        fs::create_directories(logs);
        fs::create_directories(tmp);
        // A copy, because the marker tool rewrites the executable in place.
        fs::copy_file(helper_program(), helper);
        mark("deb");
    }

    // Called without a kind, the marker tool prints the present marker, which confirms the rewrite
    // took effect. May be called again to change the kind.
    void mark(const std::string& kind)
    {
        Outcome marked = run({marker_program().string(), helper.string(), kind});
        ASSERT_EQ(marked.exit_status, 0) << marked.output;
        Outcome shown = run({marker_program().string(), helper.string()});
        ASSERT_EQ(shown.output, kind + "\n");
    }

    // A fake program: records how it was called, then runs `body`.
    void fake(const std::string& name, const std::string& body)
    {
        // The path is put between single quotes in the script, so it must not contain one. Calls
        // are appended to NAME.args, and "present" to NAME.file if the last argument, where the
        // installer puts the package, names an existing file.
        std::string log = (logs / name).string();
        write_text(bin / name,
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$*\" >> '" +
                       log +
                       ".args'\n"
                       "for last; do :; done\n"
                       "[ -f \"$last\" ] && echo present >> '" +
                       log + ".file'\n" + body + "\n",
                   0755);
    }

    // sudo as it behaves: "-S" floods its output and error first (which must
    // be drained); then, if it needs a password, reads one line from its
    // standard input, accepts `accepted` and runs the command, handing it
    // the rest of that input; if it needs none (NOPASSWD, a time stamp), it
    // reads nothing and hands the command its whole standard input, password
    // and all. It keeps no time stamp ("-n" always fails, as with
    // timestamp_timeout=0). The terminal run exits with `plain`. The
    // installers it starts are the fakes on PATH.
    void fake_sudo(bool needs_password, const std::string& accepted, int plain)
    {
        // The two floods of 1 MiB are more than a pipe holds by default on Linux, so a caller that
        // did not read both streams would block. head is named by its full path because PATH holds
        // nothing but the fakes. The final exec makes the installer's exit status that of sudo.
        std::string log = (logs / "sudo").string();
        fake("sudo", "needs=" + std::string(needs_password ? "yes" : "no") +
                         "\n"
                         "if [ \"$1\" = -S ]; then\n"
                         "  shift; [ \"$1\" = -- ] && shift\n"
                         "  /usr/bin/head -c 1048576 /dev/zero\n"
                         "  /usr/bin/head -c 1048576 /dev/zero >&2\n"
                         "  if [ $needs = yes ]; then\n"
                         "    IFS= read -r line; printf '%s\\n' \"$line\" > '" +
                         log +
                         ".stdin'\n"
                         "    [ \"$line\" = '" +
                         accepted +
                         "' ] || exit 1\n"
                         "  fi\n"
                         "  exec \"$@\"\n"
                         "fi\n"
                         "if [ \"$1\" = -n ]; then echo 'sudo: a password is required' >&2; exit 1; fi\n"
                         "exit " +
                         std::to_string(plain));
    }

    // The one sudo run that gets the password: a shell that gives the
    // installer an empty standard input, then the installer command.
    static std::string password_run(const std::string& command)
    {
        // Words are joined by single spaces, as "$*" records them. The shell takes the first word
        // of the command as $0 and the rest as "$@": for "dpkg -i -- FILE", $0 is dpkg and "$@" is
        // -i -- FILE.
        return "-S -- /bin/sh -c exec \"$0\" \"$@\" </dev/null " + command;
    }

    // The installer itself: records what it got on its standard input.
    void fake_installer(const std::string& name, int status)
    {
        // cat reads to the end of its input, so whatever reaches the installer ends up in
        // NAME.stdin. The file is created even when the input is empty.
        fake(name, "/usr/bin/cat > '" + (logs / name).string() + ".stdin'\nexit " + std::to_string(status));
    }

    // Entries in `environment` replace the default PATH and TMPDIR. The installation path names a
    // file that is not created, since these package kinds do not install to it.
    Outcome install(const Bytes& package, const std::map<std::string, std::string>& environment = {})
    {
        write_file(scratch / "package", package);
        std::map<std::string, std::string> env = {{"PATH", bin.string()}, {"TMPDIR", tmp.string()}};
        for (const auto& [name, value] : environment)
            env[name] = value;
        return run({helper.string(), (scratch / "unused.AppImage").string(), (scratch / "package").string()}, env);
    }

    // A missing file gives an empty string as well, so an empty NAME.args means the program was
    // not run. An empty NAME.stdin says something only once NAME.args shows that the program ran.
    std::string recorded(const std::string& file) const
    {
        fs::path path = logs / file;
        return fs::exists(path) ? read_text(path) : std::string();
    }

    // The package file named in the recorded arguments, after checking that the
    // installer command, its argument and "--" came before it, and that it is
    // absolute.
    fs::path package_file_in(const std::string& args_line, const std::string& command) const
    {
        EXPECT_TRUE(args_line.starts_with(command + " -- /")) << args_line;
        // The 4 skips " -- ": for "dpkg -i" the path starts at 7 + 4 = 11. The min keeps substr
        // from throwing on a line shorter than that, which the check above has already reported.
        return args_line.substr(std::min(args_line.size(), command.size() + 4));
    }

    // The package is expected at TMPDIR/DIRECTORY/NAME, so the grandparent is TMPDIR. Both the
    // file and its directory must be gone once the helper has ended.
    void expect_package_file_gone(const fs::path& file, const std::string& name)
    {
        EXPECT_EQ(file.filename(), name);
        EXPECT_EQ(file.parent_path().parent_path(), tmp);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(file.parent_path()));
        EXPECT_TRUE(list_directory(tmp).empty());
    }

    // Must stay the first member, as the paths below are built from it.
    Scratch scratch;
    fs::path bin = scratch / "bin";
    fs::path logs = scratch / "logs";
    fs::path tmp = scratch / "tmp";
    fs::path helper = scratch / "tvx-install-helper";
    const Bytes deb = padded(debian_signature, 4096);
};

TEST_F(MarkedCopy, a_debian_copy_refuses_anything_but_a_debian_package_before_writing_anything)
{
    // This pkexec would succeed, so an empty record of its calls shows that the refusal came
    // before any attempt to install.
    fake("pkexec", "exit 0");
    struct Row {
        const char* what;
        Bytes package;
    } rows[] = {
        {"an RPM package", padded({0xED, 0xAB, 0xEE, 0xDB}, 4096)},
        {"an AppImage", padded({0x7F, 'E', 'L', 'F'}, 4096)},
        {"20 bytes of the Debian signature", padded(debian_signature, 20)},
    };
    for (const Row& row : rows) {
        Outcome outcome = install(row.package);
        EXPECT_EQ(outcome.exit_status, 2) << row.what;
        EXPECT_NE(outcome.output.find("warning: update is not a valid deb package\n"), std::string::npos) << row.what;
        EXPECT_NE(outcome.output.find("InvalidPackageFormat: invalid updater binary format\n"), std::string::npos)
            << outcome.output;
        EXPECT_TRUE(list_directory(tmp).empty()) << row.what;
        EXPECT_EQ(recorded("pkexec.args"), "") << row.what;
    }
}

// Success of the first way must end the search: the zenity and sudo fakes would succeed too, and
// their empty records show that they were not tried.
TEST_F(MarkedCopy, pkexec_that_succeeds_installs_the_package)
{
    fake("pkexec", "exit 0");
    fake("zenity", "exit 0");
    fake_sudo(true, "", 0);
    Outcome outcome = install(deb);
    ASSERT_EQ(outcome.exit_status, 0) << outcome.output;

    std::vector<std::string> calls = lines_of(recorded("pkexec.args"));
    ASSERT_EQ(calls.size(), 1u);
    fs::path file = package_file_in(calls[0], "dpkg -i");
    EXPECT_EQ(recorded("pkexec.file"), "present\n");
    EXPECT_NE(outcome.output.find("debug: installed \"" + file.string() + "\" with pkexec\n"), std::string::npos)
        << outcome.output;
    EXPECT_EQ(recorded("zenity.args"), "");
    EXPECT_EQ(recorded("sudo.args"), "");
    expect_package_file_gone(file, "package.deb");
}

// Plain sudo is set to exit with 1, so the installation can succeed only through the run that gets
// the password.
TEST_F(MarkedCopy, a_password_from_a_dialog_reaches_sudo_trimmed_and_with_a_line_feed)
{
    struct Row {
        const char* what;
        std::string zenity;
        std::string kdialog;
        std::string expected_stdin;
    } rows[] = {
        {"zenity", "printf '  secret  \\n'; exit 0", "exit 0", "secret\n"},
        {"kdialog after zenity failed", "exit 1", "printf 'hunter2\\n'; exit 0", "hunter2\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Fakes append to their records, so those of the row before would be counted again.
        fs::remove_all(logs);
        fs::create_directories(logs);
        // A dismissed polkit dialog: the password is asked for next.
        fake("pkexec", "exit 126");
        fake("zenity", row.zenity);
        fake("kdialog", row.kdialog);
        // The accepted password is the expected input without its line feed, "secret" for
        // "secret\n". The fake reads the line without stripping blanks, so an untrimmed "  secret
        // " would be refused.
        fake_sudo(true, row.expected_stdin.substr(0, row.expected_stdin.size() - 1), 1);
        fake_installer("dpkg", 0);

        Outcome outcome = install(deb);
        ASSERT_EQ(outcome.exit_status, 0) << outcome.output;
        EXPECT_EQ(
            recorded("zenity.args"),
            "--entry --hide-text --title=Authentication Required --text=Enter your password to install the update:\n");
        std::vector<std::string> calls = lines_of(recorded("sudo.args"));
        ASSERT_EQ(calls.size(), 1u);
        fs::path file = package_file_in(calls[0], password_run("dpkg -i"));
        EXPECT_EQ(recorded("dpkg.args"), "-i -- " + file.string() + "\n");
        EXPECT_EQ(recorded("dpkg.file"), "present\n");
        // The fake writes this record itself from the line it read, so the two blanks on either
        // side of the zenity answer must have gone before sudo was started.
        EXPECT_EQ(recorded("sudo.stdin"), row.expected_stdin);
        EXPECT_EQ(recorded("dpkg.stdin"), "") << "the installer reads nothing of the password";
        EXPECT_NE(outcome.output.find("with GUI sudo\n"), std::string::npos) << outcome.output;
        EXPECT_EQ(outcome.output.find(row.expected_stdin.substr(0, row.expected_stdin.size() - 1)), std::string::npos)
            << "the password must not appear in any record";
        expect_package_file_gone(file, "package.deb");
    }
    // Only the last row's records are left here, the one where zenity failed and kdialog was
    // asked.
    EXPECT_EQ(recorded("kdialog.args"), "--password Enter your password to install the update:\n");
}

// Here the fake runs the command without reading, so the password is still waiting on the standard
// input that the command inherits. The shell's </dev/null is what keeps it from dpkg; without
// that, cat in the fake installer would record it.
TEST_F(MarkedCopy, when_sudo_needs_no_password_the_installer_still_never_gets_it)
{
    // NOPASSWD, or a time stamp that is still valid: sudo reads nothing and
    // hands its standard input on to what it runs.
    fake("pkexec", "exit 126");
    fake("zenity", "printf 'secret\\n'; exit 0");
    fake_sudo(false, "", 1);
    fake_installer("dpkg", 0);
    Outcome outcome = install(deb);
    ASSERT_EQ(outcome.exit_status, 0) << outcome.output;
    std::vector<std::string> calls = lines_of(recorded("sudo.args"));
    ASSERT_EQ(calls.size(), 1u);
    fs::path file = package_file_in(calls[0], password_run("dpkg -i"));
    EXPECT_EQ(recorded("dpkg.args"), "-i -- " + file.string() + "\n");
    EXPECT_EQ(recorded("dpkg.stdin"), "") << "the password was left on the pipe, and the installer never read it";
    // The fake writes this file just when it asks for a password, so its absence confirms the case
    // under test.
    EXPECT_FALSE(fs::exists(logs / "sudo.stdin"));
    EXPECT_NE(outcome.output.find("with GUI sudo\n"), std::string::npos) << outcome.output;
    expect_package_file_gone(file, "package.deb");
}

// The dialog gives "wrong" where "right" is accepted, so the first sudo call exits with 1. The
// second, without -S, exits with 0 and counts as the installation.
TEST_F(MarkedCopy, a_refused_password_falls_back_to_plain_sudo)
{
    fake("pkexec", "exit 1");
    fake("zenity", "printf 'wrong\\n'; exit 0");
    fake_sudo(true, "right", 0);
    fake_installer("dpkg", 0);
    Outcome outcome = install(deb);
    ASSERT_EQ(outcome.exit_status, 0) << outcome.output;
    std::vector<std::string> calls = lines_of(recorded("sudo.args"));
    ASSERT_EQ(calls.size(), 2u);
    // Called for its checks alone: the path is the same package, and the second call's is used
    // below.
    package_file_in(calls[0], password_run("dpkg -i"));
    fs::path file = package_file_in(calls[1], "dpkg -i");
    EXPECT_EQ(recorded("dpkg.args"), "") << "the refused password ran nothing";
    EXPECT_NE(outcome.output.find("debug: installed \"" + file.string() + "\" with sudo\n"), std::string::npos)
        << outcome.output;
    expect_package_file_gone(file, "package.deb");
}

// The password is accepted, but dpkg's exit status 1 becomes that of sudo through exec. The
// installer cannot tell this from a refused password and goes on to plain sudo in the same way.
TEST_F(MarkedCopy, a_failing_installer_after_a_good_password_falls_back_to_plain_sudo)
{
    fake("pkexec", "exit 1");
    fake("zenity", "printf 'right\\n'; exit 0");
    fake_sudo(true, "right", 0);
    fake_installer("dpkg", 1);
    Outcome outcome = install(deb);
    ASSERT_EQ(outcome.exit_status, 0) << outcome.output;
    std::vector<std::string> calls = lines_of(recorded("sudo.args"));
    ASSERT_EQ(calls.size(), 2u);
    package_file_in(calls[0], password_run("dpkg -i"));
    fs::path file = package_file_in(calls[1], "dpkg -i");
    EXPECT_NE(outcome.output.find("debug: installed \"" + file.string() + "\" with sudo\n"), std::string::npos)
        << outcome.output;
    expect_package_file_gone(file, "package.deb");
}

// pkexec, both dialogs and plain sudo each exit with 1, so every step is tried and none installs.
TEST_F(MarkedCopy, when_every_way_fails_the_installation_fails)
{
    fake("pkexec", "exit 1");
    fake("zenity", "exit 1");
    fake("kdialog", "exit 1");
    fake_sudo(true, "", 1);
    Outcome outcome = install(deb);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_NE(outcome.output.find("PackageInstallerFailed: Failed to install package\n"), std::string::npos)
        << outcome.output;
    // No password, so no sudo -S: only the terminal sudo ran.
    std::vector<std::string> calls = lines_of(recorded("sudo.args"));
    ASSERT_EQ(calls.size(), 1u);
    expect_package_file_gone(package_file_in(calls[0], "dpkg -i"), "package.deb");
}

// A relative path such as "-tmp/…/package.deb" could be taken for an option. It has to be made
// absolute before it reaches the installer command.
TEST_F(MarkedCopy, a_system_temporary_directory_starting_with_a_dash_still_gives_an_absolute_path)
{
    fake("pkexec", "exit 0");
    fs::create_directories(scratch / "-tmp");
    // The helper starts in our working directory, where "-tmp" is.
    const fs::path before = fs::current_path();
    // Changed just for this one run, then put back, because the working directory belongs to the
    // whole test process.
    fs::current_path(scratch.path());
    Outcome outcome = install(deb, {{"TMPDIR", "-tmp"}});
    fs::current_path(before);
    ASSERT_EQ(outcome.exit_status, 0) << outcome.output;
    std::vector<std::string> calls = lines_of(recorded("pkexec.args"));
    ASSERT_EQ(calls.size(), 1u);
    fs::path file = package_file_in(calls[0], "dpkg -i");
    EXPECT_EQ(file.parent_path().parent_path(), scratch / "-tmp");
}

// Whoever can rename entries in the location could swap the package before it is installed as
// root. The sticky bit in 01777 prevents that for other users' entries, while 0707 without it does
// not. A location that fails the check is not an error; the cache directory is used instead.
TEST_F(MarkedCopy, a_temporary_location_that_somebody_else_could_change_is_passed_over)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving directories to other users needs root";
    constexpr uid_t other_user = 4343;
    const fs::path cache = scratch / "cache";
    fs::create_directories(cache);
    struct Row {
        const char* what;
        uid_t owner;
        unsigned mode;
        bool used;  // TMPDIR used; else the cache directory is
    } rows[] = {
        {"ours", 0, 0700, true},
        {"root's and sticky", 0, 01777, true},
        {"another user's", other_user, 0700, false},
        {"ours, but writable by others", 0, 0707, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(logs);
        fs::create_directories(logs);
        fake("pkexec", "exit 0");
        // The test runs as root here, so owner 0 is the installer's own user.
        ASSERT_EQ(::chown(tmp.c_str(), row.owner, row.owner), 0);
        ASSERT_EQ(::chmod(tmp.c_str(), row.mode), 0);
        Outcome outcome = install(deb, {{"XDG_CACHE_HOME", cache.string()}});
        ASSERT_EQ(outcome.exit_status, 0) << outcome.output;
        std::vector<std::string> calls = lines_of(recorded("pkexec.args"));
        ASSERT_EQ(calls.size(), 1u);
        fs::path file = package_file_in(calls[0], "dpkg -i");
        // The location is two levels above the package file, past the directory made for it.
        EXPECT_EQ(file.parent_path().parent_path(), row.used ? tmp : cache);
        EXPECT_TRUE(list_directory(tmp).empty());
        EXPECT_TRUE(list_directory(cache).empty());
    }
}

// No fakes are made, so PATH leads to an empty directory. A missing pkexec or dialog just moves on
// to the next way, but sudo is the last, and failing to start it gives an IoError and not
// PackageInstallerFailed.
TEST_F(MarkedCopy, without_any_of_the_programs_sudo_cannot_be_started)
{
    Outcome outcome = install(deb);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_NE(outcome.output.find("IoError: failed to start `sudo`: "), std::string::npos) << outcome.output;
    EXPECT_TRUE(list_directory(tmp).empty());
}

TEST_F(MarkedCopy, an_rpm_copy_installs_with_rpm)
{
    // Replaces the "deb" marker that SetUp() gave the copy.
    mark("rpm");
    fake("pkexec", "exit 0");
    Outcome refused = install(deb);
    EXPECT_NE(refused.output.find("InvalidPackageFormat: invalid updater binary format\n"), std::string::npos);
    EXPECT_EQ(refused.output.find("warning:"), std::string::npos) << "the warning is the Debian path's";

    // Four signature bytes and 93 of filling. The refused run before it left no pkexec record, so
    // exactly one call is expected below.
    Outcome outcome = install(padded({0xED, 0xAB, 0xEE, 0xDB}, 97));
    ASSERT_EQ(outcome.exit_status, 0) << outcome.output;
    std::vector<std::string> calls = lines_of(recorded("pkexec.args"));
    ASSERT_EQ(calls.size(), 1u);
    expect_package_file_gone(package_file_in(calls[0], "rpm -U"), "package.rpm");
}

}  // namespace
