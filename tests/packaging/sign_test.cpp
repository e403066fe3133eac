// tallyvox-release sign with a password-protected key made by Debian's
// minisign: the signatures it writes verify with `minisign -V` and with the
// shell's verifier, legacy and prehashed, and carry the binding comment; the
// password comes from a descriptor or from the terminal; a wrong one signs
// nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "tests/packaging/release_packages.h"
#include "tests/packaging/support.h"
#include "tests/support/minisign_key.h"
#include "tests/support/poll.h"
#include "update/binding.h"
#include "update/minisign.h"

namespace {

using namespace packaging_test;

// The release tool on a pseudo-terminal of its own, its controlling terminal
// as a person's would be: what it writes is read, and what is typed goes in.
class ToolOnTerminal {
public:
    explicit ToolOnTerminal(std::vector<std::string> argv)
    {
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            std::vector<char*> args;
            for (auto& arg : argv)
                args.push_back(arg.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ToolOnTerminal(const ToolOnTerminal&) = delete;
    ToolOnTerminal& operator=(const ToolOnTerminal&) = delete;
    ~ToolOnTerminal()
    {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            ::close(master_);
    }

    bool started() const { return pid_ > 0; }
    const std::string& seen() const { return seen_; }

    // Reads what the tool writes until `wanted` is among it or `limit` has passed.
    bool read_until(const std::string& wanted, std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (seen_.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            seen_.append(buffer, std::size_t(n));
        }
        return seen_.find(wanted) != std::string::npos;
    }

    // The prompt is written before echo goes off, and turning it off flushes
    // what was typed before: a person types once it is off.
    bool echo_goes_off(std::chrono::seconds limit) const
    {
        return test_support::poll_until(limit, 10ms, [&] { return echo() == false; });
    }
    // Whether the terminal echoes what is typed; none when it cannot be told.
    std::optional<bool> echo() const
    {
        termios now{};
        if (::tcgetattr(master_, &now) != 0)
            return std::nullopt;
        return (now.c_lflag & ECHO) != 0;
    }

    bool type(const std::string& text) { return ::write(master_, text.data(), text.size()) == ssize_t(text.size()); }

    int wait()
    {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        return status;
    }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    bool waited_ = false;
    std::string seen_;
};

const std::string password = "correct horse \xC3\xA9 battery";  // spaces and UTF-8 on purpose

void write_text(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string sh_quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

class Sign : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        scratch_ = new TempDir();
        write_text(*scratch_ / "password", password + "\n" + password + "\n");
        // minisign reads the new password twice from its standard input when
        // that is not a terminal; setsid keeps it away from any terminal.
        Outcome made = shell("setsid -w minisign -G -p " + sh_quoted(*scratch_ / "release.pub") + " -s " +
                             sh_quoted(*scratch_ / "release.key") + " < " + sh_quoted(*scratch_ / "password"));
        ASSERT_EQ(made.status, 0) << made.out << made.err;
        write_text(*scratch_ / "password-line", password + "\n");
    }
    static void TearDownTestSuite()
    {
        delete scratch_;
        scratch_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(scratch_, nullptr);
        dir_ = *scratch_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
        // Real packages of the version signed, as the tool demands.
        make_package(PackageKind::AppImage, "0.2.6", dir_, "package AppImage " + std::string(70000, 'A'));
        make_package(PackageKind::Deb, "0.2.6", dir_, "package deb " + std::string(70000, 'd'));
    }

    // sign, with the password on descriptor 3 from `password_file`.
    Outcome sign(const std::vector<std::string>& args, const fs::path& password_file) const
    {
        std::string script = "setsid -w " + sh_quoted(release_tool()) + " sign --secret-key " +
                             sh_quoted(*scratch_ / "release.key") + " --password-fd 3";
        for (const auto& arg : args)
            script += " " + sh_quoted(arg);
        return shell(script + " 3< " + sh_quoted(password_file));
    }

    fs::path package(const char* name) const { return dir_ / name; }
    static fs::path public_key() { return *scratch_ / "release.pub"; }

    static inline TempDir* scratch_ = nullptr;
    fs::path dir_;
};

TEST_F(Sign, signatures_verify_with_minisign_and_with_the_shell_legacy_and_prehashed)
{
    const auto appimage = package("Tallyvox-0.2.6-x86_64.AppImage");
    const auto deb = package("tallyvox_0.2.6_amd64.deb");
    const auto pubkey = base::base64_encode(test_support::read_existing_file(public_key()));
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        std::vector<std::string> args = {"--version", "v0.2.6",     "--package", appimage.string(),
                                         "--package", deb.string(), "--pubkey",  public_key().string()};
        if (legacy)
            args.push_back("--legacy");
        Outcome signed_ = sign(args, *scratch_ / "password-line");
        ASSERT_EQ(signed_.status, 0) << signed_.out << signed_.err;
        EXPECT_EQ(signed_.out.find(password), std::string::npos);

        for (const fs::path& file : {appimage, deb}) {
            const fs::path signature = file.string() + ".minisig";
            const std::string comment = "Tallyvox 0.2.6 " + file.filename().string();
            EXPECT_NE(signed_.out.find(comment), std::string::npos) << signed_.out;

            Outcome verified =
                run({"minisign", "-V", "-m", file.string(), "-x", signature.string(), "-p", public_key().string()});
            EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
            EXPECT_NE(verified.out.find("Trusted comment: " + comment + "\n"), std::string::npos) << verified.out;

            const std::string text = test_support::read_existing_file(signature);
            const std::string bytes = test_support::read_existing_file(file);
            const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            auto ours = update::verify_package_signature(data, base::base64_encode(text), pubkey);
            EXPECT_TRUE(ours) << ours.error().message;
            auto parsed = update::parse_minisign_signature(text);
            ASSERT_TRUE(parsed) << parsed.error().message;
            EXPECT_EQ(parsed->mode, legacy ? update::SignatureMode::Legacy : update::SignatureMode::Prehashed);
            EXPECT_EQ(parsed->trusted_comment, comment);
            auto binding = update::parse_release_binding(parsed->trusted_comment);
            ASSERT_TRUE(binding);
            EXPECT_EQ(binding->version.to_string(), "0.2.6");

            // A changed byte no longer verifies, with either verifier.
            std::string changed = bytes;
            changed[changed.size() / 2] ^= 1;
            write_text(dir_ / "changed", changed);
            EXPECT_NE(run({"minisign", "-V", "-m", (dir_ / "changed").string(), "-x", signature.string(), "-p",
                           public_key().string()})
                          .status,
                      0);
        }
        EXPECT_FALSE(fs::exists(appimage.string() + ".minisig.partial"));
    }
}

TEST_F(Sign, a_wrong_password_or_another_key_signs_nothing)
{
    const auto deb = package("tallyvox_0.2.6_amd64.deb");
    write_text(dir_ / "wrong", "correct horse battery\n");
    Outcome refused = sign({"--version", "0.2.6", "--package", deb.string()}, dir_ / "wrong");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("wrong password"), std::string::npos) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_FALSE(fs::exists(deb.string() + ".minisig"));

    test_support::MinisignKey other;
    Outcome other_key =
        sign({"--version", "0.2.6", "--package", deb.string(), "--pubkey", other.public_key_file().string()},
             *scratch_ / "password-line");
    EXPECT_EQ(other_key.status, 1);
    EXPECT_NE(other_key.err.find("is not the secret key of --pubkey"), std::string::npos) << other_key.err;
    EXPECT_FALSE(fs::exists(deb.string() + ".minisig"));
}

TEST_F(Sign, bad_input_is_refused_before_the_password_is_read)
{
    const auto deb = package("tallyvox_0.2.6_amd64.deb");
    write_text(dir_ / "no-key", "untrusted comment: not a key\nRWQ=\n");
    struct Row {
        std::string why;
        std::string script;
        std::string message;
        int status;
    };
    const std::string tool = "setsid -w " + sh_quoted(release_tool()) + " sign ";
    const std::vector<Row> rows = {
        {"a version that does not parse",
         tool + "--secret-key " + sh_quoted(*scratch_ / "release.key") + " --version 0.2 --package " + sh_quoted(deb),
         "version `0.2` does not parse", 1},
        {"no package", tool + "--secret-key " + sh_quoted(*scratch_ / "release.key") + " --version 0.2.6",
         "at least one --package is required", 2},
        {"a file that is not a secret key",
         tool + "--secret-key " + sh_quoted(dir_ / "no-key") + " --version 0.2.6 --package " + sh_quoted(deb),
         "is not a minisign secret key", 1},
        {"a missing package",
         tool + "--secret-key " + sh_quoted(*scratch_ / "release.key") + " --version 0.2.6 --package " +
             sh_quoted(dir_ / "missing.deb"),
         "cannot read " + (dir_ / "missing.deb").string(), 1},
        // Read and judged before the key is unlocked: no terminal is asked.
        {"a package of another version",
         tool + "--secret-key " + sh_quoted(*scratch_ / "release.key") + " --version 0.2.7 --package " + sh_quoted(deb),
         deb.string() + " is a Debian package of version 0.2.6 (its control field Version), not 0.2.7", 1},
        // No terminal (setsid) and no descriptor: said so, never a wait.
        {"a password that cannot be asked for",
         tool + "--secret-key " + sh_quoted(*scratch_ / "release.key") + " --version 0.2.6 --package " +
             sh_quoted(deb) + " < /dev/null",
         "there is no terminal to ask on", 1},
        {"a descriptor that is not open",
         tool + "--secret-key " + sh_quoted(*scratch_ / "release.key") + " --version 0.2.6 --password-fd 9 --package " +
             sh_quoted(deb),
         "cannot read the password from descriptor 9", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Outcome refused = shell(row.script);
        EXPECT_EQ(refused.status, row.status) << refused.err;
        EXPECT_NE(refused.err.find(row.message), std::string::npos) << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
        EXPECT_FALSE(fs::exists(deb.string() + ".minisig"));
    }
}

// A key that someone else can replace or read is no release key: refused in
// one line before its password is read, and nothing is signed.
TEST_F(Sign, a_key_file_others_can_change_or_another_user_owns_is_refused)
{
    const auto deb = package("tallyvox_0.2.6_amd64.deb");
    struct Row {
        std::string why;
        fs::perms mode;
        bool foreign;
        std::string message;
    };
    std::vector<Row> rows = {
        {"writable by its group", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write, false,
         "can be changed by its group or by others"},
        {"writable by others", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write, false,
         "can be changed by its group or by others"},
    };
    if (::geteuid() == 0)
        rows.push_back({"owned by another user", fs::perms::owner_read | fs::perms::owner_write, true,
                        "belongs to user 65534, not to the user signing"});
    else
        std::cout << "the case of a key owned by another user needs root (chown); left out\n";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const fs::path key = dir_ / "release.key";
        fs::copy_file(*scratch_ / "release.key", key, fs::copy_options::overwrite_existing);
        fs::permissions(key, row.mode);
        if (row.foreign) {
            ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
        }
        const std::string script = "setsid -w " + sh_quoted(release_tool()) + " sign --secret-key " + sh_quoted(key) +
                                   " --version 0.2.6 --password-fd 3 --package " + sh_quoted(deb) + " 3< " +
                                   sh_quoted(*scratch_ / "password-line");
        Outcome refused = shell(script);
        EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
        EXPECT_NE(refused.err.find(key.string() + " " + row.message), std::string::npos) << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
        EXPECT_FALSE(fs::exists(deb.string() + ".minisig"));
        fs::remove(key);
    }
}

// Once the key is unlocked the process can neither be traced nor dump core.
// A process that is not dumpable has the files of its /proc directory
// owned by root instead of by its user; so the tool runs as a user other than root (nobody
// when the test is root) and is held, key unlocked, at its report of the
// signature it wrote, by a standard output whose pipe is already full.
TEST_F(Sign, the_tool_is_not_dumpable_once_the_key_is_unlocked)
{
    const bool as_root = ::geteuid() == 0;
    const uid_t user = as_root ? 65534 : ::geteuid();
    const auto deb = package("tallyvox_0.2.6_amd64.deb");
    const fs::path key = dir_ / "release.key";
    fs::copy_file(*scratch_ / "release.key", key, fs::copy_options::overwrite_existing);
    std::vector<std::string> argv = {
        release_tool().string(), "sign", "--secret-key", key.string(), "--version", "0.2.6",
        "--password-fd",         "0",    "--package",    deb.string()};
    if (as_root) {
        // Its own key, in a directory it may write its signature into.
        for (const fs::path& path : {dir_, key})
            ASSERT_EQ(::chown(path.c_str(), user, user), 0) << path;
        fs::permissions(scratch_->path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    // How a dumpable process of that user looks, so that the test can tell.
    std::vector<std::string> sleeper = {"sleep", "30"};
    if (as_root)
        sleeper.insert(sleeper.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    Child dumpable({.argv = sleeper});
    struct stat proc {};
    ASSERT_TRUE(test_support::poll_until(
        10s, 20ms,
        [&] {
            return ::stat(("/proc/" + std::to_string(dumpable.pid()) + "/status").c_str(), &proc) == 0 &&
                   proc.st_uid == user;
        }))
        << "a dumpable process of user " << user << " has /proc/PID/status owned by " << proc.st_uid;

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_GT(::fcntl(out[1], F_SETPIPE_SZ, 4096), 0);
    ::fcntl(out[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    while (::write(out[1], filler.data(), filler.size()) > 0) {}
    ::fcntl(out[1], F_SETFL, 0);
    const int password = ::open((*scratch_ / "password-line").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(password, 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(password, 0);
        ::dup2(out[1], 1);
        std::vector<char*> args;
        for (auto& arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(password);
    // The signature is written just before the report that blocks.
    const bool signed_ = test_support::poll_until(60s, 20ms, [&] { return fs::exists(deb.string() + ".minisig"); });
    struct stat held {};
    const int seen = ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &held);
    std::string drained;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        drained.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(signed_) << drained;
    ASSERT_EQ(seen, 0);
    EXPECT_EQ(held.st_uid, 0u) << "the tool of user " << user << " is dumpable with its key unlocked";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << drained;
    EXPECT_NE(drained.find("signed " + deb.string()), std::string::npos) << drained.substr(4096);
}

// The terminal is a real pseudo-terminal, the tool's controlling terminal as
// a person's would be; what is typed must not be echoed.
TEST_F(Sign, the_password_is_asked_for_on_the_terminal_without_echo)
{
    const auto deb = package("tallyvox_0.2.6_amd64.deb");
    const std::string key = (*scratch_ / "release.key").string();
    ToolOnTerminal tool(
        {release_tool().string(), "sign", "--secret-key", key, "--version", "0.2.6", "--package", deb.string()});
    ASSERT_TRUE(tool.started());
    EXPECT_TRUE(tool.read_until("Password for " + key + ": ", 30s)) << tool.seen();
    EXPECT_TRUE(tool.echo_goes_off(10s)) << "echo never went off";
    ASSERT_TRUE(tool.type(password + "\n"));
    EXPECT_TRUE(tool.read_until("signed ", 60s)) << tool.seen();
    tool.read_until("\n", 5s);
    const int status = tool.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tool.seen();
    EXPECT_EQ(tool.seen().find(password), std::string::npos) << "the password was echoed: " << tool.seen();
    Outcome verified = run({"minisign", "-V", "-m", deb.string(), "-p", public_key().string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// publish asks for the password once, on the terminal, however many
// packages it signs, and only after it has read them all.
TEST_F(Sign, publish_asks_for_the_password_once_for_the_whole_release)
{
    const std::string key = (*scratch_ / "release.key").string();
    const std::string pubkey = public_key().string();
    ToolOnTerminal tool({release_tool().string(), "publish", "--version", "0.2.6", "--packages", dir_.string(),
                         "--secret-key", key, "--pubkey", pubkey, "--base-url", "https://example.com/r", "--output",
                         (dir_ / "release").string()});
    ASSERT_TRUE(tool.started());
    EXPECT_TRUE(tool.read_until("Password for " + key + ": ", 30s)) << tool.seen();
    EXPECT_TRUE(tool.echo_goes_off(10s)) << "echo never went off";
    ASSERT_TRUE(tool.type(password + "\n"));
    EXPECT_TRUE(tool.read_until("upload it in this order", 60s)) << tool.seen();
    const int status = tool.wait();
    const std::string& seen = tool.seen();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    std::size_t prompts = 0;
    for (auto at = seen.find("Password for "); at != std::string::npos; at = seen.find("Password for ", at + 1))
        ++prompts;
    EXPECT_EQ(prompts, 1u) << seen;
    for (const char* name : {"Tallyvox-0.2.6-x86_64.AppImage", "tallyvox_0.2.6_amd64.deb"}) {
        Outcome verified = run({"minisign", "-V", "-m", (dir_ / "release" / name).string(), "-p", pubkey});
        EXPECT_EQ(verified.status, 0) << name << ": " << verified.out << verified.err;
    }
    EXPECT_TRUE(fs::exists(dir_ / "release/latest.json"));
}

}  // namespace

// Giving up at the prompt with Ctrl-C ends the tool as the signal does and
// leaves the terminal echoing again.
TEST_F(Sign, ctrl_c_at_the_password_prompt_gives_the_terminal_its_echo_back)
{
    const auto deb = package("tallyvox_0.2.6_amd64.deb");
    const std::string key = (*scratch_ / "release.key").string();
    ToolOnTerminal tool(
        {release_tool().string(), "sign", "--secret-key", key, "--version", "0.2.6", "--package", deb.string()});
    ASSERT_TRUE(tool.started());
    EXPECT_TRUE(tool.read_until("Password for ", 30s)) << tool.seen();
    ASSERT_TRUE(tool.echo_goes_off(30s)) << "echo never went off: " << tool.seen();
    ASSERT_TRUE(tool.type("\x03"));  // the terminal's interrupt character
    const int status = tool.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(tool.echo(), std::optional<bool>(true)) << "the terminal was left without echo";
    EXPECT_FALSE(fs::exists(deb.string() + ".minisig"));
}
