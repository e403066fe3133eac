// The .deb and .rpm paths: the verified package is written to a private
// directory and handed to dpkg or rpm through pkexec, else through sudo with a
// password asked for graphically (which only sudo ever reads), else through
// plain sudo.
#include "update/install.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <utility>

#include "base/temp_directory.h"
#include "base/trusted_directory.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "update/install_support.h"

extern char** environ;

namespace update {
namespace {

using base::TempDirectory;
using base::UniqueFd;
namespace fs = std::filesystem;

struct PackageRow {
    std::string_view temp_prefix;
    std::string_view file_name;
    std::string_view command;
    std::string_view argument;
};

constexpr PackageRow debian_row{"tallyvox-deb-update-", "package.deb", "dpkg", "-i"};
constexpr PackageRow rpm_row{"tallyvox-rpm-update-", "package.rpm", "rpm", "-U"};

// "!<arch>\n" and the first member's name, "debian-binary".
constexpr std::array<std::uint8_t, 21> debian_signature{0x21, 0x3C, 0x61, 0x72, 0x63, 0x68, 0x3E,
                                                        0x0A, 0x64, 0x65, 0x62, 0x69, 0x61, 0x6E,
                                                        0x2D, 0x62, 0x69, 0x6E, 0x61, 0x72, 0x79};
constexpr std::array<std::uint8_t, 4> rpm_signature{0xED, 0xAB, 0xEE, 0xDB};
// An RPM lead is 96 bytes; a header must follow it.
constexpr std::size_t rpm_minimum_size = 97;

constexpr std::string_view password_title = "--title=Authentication Required";
constexpr std::string_view password_prompt = "Enter your password to install the update:";
// More output than any password; a dialog that prints more is not believed.
constexpr std::size_t password_capacity = 64 * 1024;

void log(const InstallOptions& options, InstallLogLevel level, std::string_view text)
{
    if (options.log)
        options.log(level, text);
}

std::string installed_with(const fs::path& file, std::string_view how)
{
    return "installed \"" + file.string() + "\" with " + std::string(how);
}

// Holds a password. Its storage is reserved once, so it never moves, and it is
// wiped when this goes.
class SecretText {
public:
    SecretText() { text.reserve(password_capacity); }
    ~SecretText() { wipe(); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    void wipe()
    {
        text.resize(text.capacity());
        explicit_bzero(text.data(), text.size());
        text.clear();
    }

    std::string text;
};

class Child {
public:
    // Starts argv[0] as found on PATH with the given standard streams (-1: the
    // parent's own). The errno value of the failure otherwise.
    static std::expected<Child, int> start(const std::vector<std::string>& argv, int in, int out, int err)
    {
        posix_spawn_file_actions_t actions;
        if (int error = posix_spawn_file_actions_init(&actions))
            return std::unexpected(error);
        const std::array<int, 3> streams{in, out, err};
        for (int target = 0; target < 3; ++target)
            if (streams[target] >= 0)
                posix_spawn_file_actions_adddup2(&actions, streams[target], target);

        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            return std::unexpected(error);
        return Child(pid);
    }

    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child left behind by an error on our side is still reaped.
    ~Child() { (void)wait(); }

    pid_t pid() const { return pid_; }

    // The wait status, or the errno value of the failed wait.
    std::expected<int, int> wait()
    {
        if (pid_ < 0)
            return std::unexpected(ECHILD);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                int error = errno;
                pid_ = -1;
                return std::unexpected(error);
            }
        }
        pid_ = -1;
        return status;
    }

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

bool exited_with_success(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a program with inherited streams; true when it ran and exited with 0.
struct InheritedRun {
    std::optional<int> start_error;
    std::optional<int> wait_error;
    bool success = false;
};

InheritedRun run_inherited(const std::vector<std::string>& argv)
{
    auto child = Child::start(argv, -1, -1, -1);
    if (!child)
        return {.start_error = child.error()};
    auto status = child->wait();
    if (!status)
        return {.wait_error = status.error()};
    return {.success = exited_with_success(*status)};
}

// Blocks SIGPIPE for this thread while it writes to a child that may already
// have gone, so that the write fails with EPIPE instead of ending the process,
// and takes back any SIGPIPE that this raised.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&pipe_set_);
        sigaddset(&pipe_set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_set_, &previous_);
    }
    ~SigpipeGuard()
    {
        if (!was_pending_) {
            timespec no_wait{0, 0};
            while (sigtimedwait(&pipe_set_, nullptr, &no_wait) >= 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_set_;
    sigset_t previous_;
    bool was_pending_ = false;
};

// Runs a program that gets `input` on its standard input and whose output and
// error are read until they close, so that it can never block on a full pipe.
// Its output goes to `output` (up to that string's capacity) or nowhere; its
// error always goes nowhere. Returns the wait status.
Result<int> run_piped(const std::vector<std::string>& argv, std::span<const char> input, std::string* output)
{
    const std::string& program = argv.front();
    auto in = base::make_pipe();
    auto out = in ? base::make_pipe() : std::unexpected(in.error());
    auto err = out ? base::make_pipe() : std::unexpected(out.error());
    if (!err)
        return std::unexpected(UpdateError::io("failed to make pipes for `" + program + "`", err.error()));

    auto started = Child::start(argv, in->read.get(), out->write.get(), err->write.get());
    if (!started)
        return std::unexpected(UpdateError::io("failed to start `" + program + "`", started.error()));
    Child child = std::move(*started);
    in->read.reset();
    out->write.reset();
    err->write.reset();

    SigpipeGuard sigpipe_guard;
    UniqueFd to_child = std::move(in->write);
    if (input.empty())
        to_child.reset();
    else
        ::fcntl(to_child.get(), F_SETFL, ::fcntl(to_child.get(), F_GETFL) | O_NONBLOCK);

    // A grandchild (a daemon started by a maintainer script) may keep the
    // output open long after the child itself is done: stop when the child
    // exits, which its pidfd tells.
    UniqueFd child_exit(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));

    std::optional<int> write_error;
    std::array<char, 16 * 1024> chunk;
    UniqueFd* readers[2] = {&out->read, &err->read};
    bool child_done = false;
    while (*readers[0] || *readers[1] || to_child) {
        std::array<pollfd, 4> fds{};
        nfds_t count = 0;
        for (UniqueFd* reader : readers)
            fds[count++] = {reader->get(), POLLIN, 0};
        fds[count++] = {to_child.get(), POLLOUT, 0};
        fds[count++] = {child_exit.get(), POLLIN, 0};
        int ready = ::poll(fds.data(), count, child_done ? 0 : -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;  // nothing more is waiting after the child's exit
        if (fds[3].revents != 0) {
            child_done = true;
            child_exit.reset();
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            ssize_t got = ::read(readers[i]->get(), chunk.data(), chunk.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0) {
                readers[i]->reset();
                continue;
            }
            if (i == 0 && output != nullptr) {
                std::size_t room = output->capacity() - output->size();
                output->append(chunk.data(), std::min(room, static_cast<std::size_t>(got)));
            }
        }
        if (fds[2].revents != 0) {
            ssize_t written = ::write(to_child.get(), input.data(), input.size());
            if (written >= 0) {
                input = input.subspan(static_cast<std::size_t>(written));
            } else if (errno != EINTR && errno != EAGAIN) {
                write_error = errno;
                input = {};
            }
            if (input.empty())
                to_child.reset();
        }
    }
    explicit_bzero(chunk.data(), chunk.size());
    to_child.reset();
    out->read.reset();
    err->read.reset();

    auto status = child.wait();
    if (write_error)
        return std::unexpected(UpdateError::io("failed to write to `" + program + "`", *write_error));
    if (!status)
        return std::unexpected(UpdateError::io("failed to wait for `" + program + "`", status.error()));
    return *status;
}

// sudo with "-S" leaves its standard input to the command when it needs no
// password (NOPASSWD, or a time stamp that is still valid), so a password
// written for it would reach dpkg. Instead sudo alone gets it: "sudo -S -v"
// takes the password and validates it without running anything, and the
// installer then runs under "sudo -n" from the time stamp that this left, with
// an empty standard input. Where sudo keeps no time stamp (a timestamp_timeout
// of 0), "sudo -n" fails and the terminal sudo run follows, as after a refused
// password. The wait status of the installer run, or of the refused "-v" run.
Result<int> install_with_password(const std::vector<std::string>& installer, SecretText& password)
{
    auto validated = run_piped({"sudo", "-S", "-v"}, password.text, nullptr);
    password.wipe();
    if (!validated || !exited_with_success(*validated))
        return validated;
    return run_piped(installer, {}, nullptr);
}

// Asks zenity, then kdialog, for the password; false when neither gives one.
bool ask_password(SecretText& password)
{
    const std::vector<std::vector<std::string>> dialogs = {
        {"zenity", "--password", std::string(password_title), "--text=" + std::string(password_prompt)},
        {"kdialog", "--password", std::string(password_prompt)},
    };
    for (const auto& dialog : dialogs) {
        password.wipe();
        auto status = run_piped(dialog, {}, &password.text);
        if (status && exited_with_success(*status) && password.text.size() < password.text.capacity()) {
            password_from_dialog_output(password.text);
            return true;
        }
    }
    password.wipe();
    return false;
}

Result<void> install_with_privileges(const PackageRow& row, const fs::path& file, const InstallOptions& options)
{
    // "--" ends the installer's options, so that no path can ever be read as
    // one; the path is absolute anyway (it lies below a canonical location).
    auto command_after = [&](std::initializer_list<std::string_view> front) {
        std::vector<std::string> argv(front.begin(), front.end());
        argv.emplace_back(row.command);
        argv.emplace_back(row.argument);
        argv.emplace_back("--");
        argv.push_back(file.string());
        return argv;
    };

    if (run_inherited(command_after({"pkexec"})).success) {
        log(options, InstallLogLevel::Debug, installed_with(file, "pkexec"));
        return {};
    }

    {
        // A dialog that exits with 0 gives a password even if it is empty:
        // sudo decides what it is worth.
        SecretText password;
        if (ask_password(password)) {
            password.text.push_back('\n');
            auto status = install_with_password(command_after({"sudo", "-n"}), password);
            if (!status)
                return std::unexpected(status.error());
            if (exited_with_success(*status)) {
                log(options, InstallLogLevel::Debug, installed_with(file, "GUI sudo"));
                return {};
            }
        }
    }

    InheritedRun sudo = run_inherited(command_after({"sudo"}));
    if (sudo.start_error)
        return std::unexpected(UpdateError::io("failed to start `sudo`", *sudo.start_error));
    if (sudo.wait_error)
        return std::unexpected(UpdateError::io("failed to wait for `sudo`", *sudo.wait_error));
    if (!sudo.success)
        return std::unexpected(UpdateError{UpdateErrorKind::PackageInstallerFailed, "Failed to install package"});
    log(options, InstallLogLevel::Debug, installed_with(file, "sudo"));
    return {};
}

// The package file: created only if nothing is at that name yet, never through
// a link, and on disk before an installer running as root reads it.
bool write_package_file(const fs::path& file, std::span<const std::uint8_t> bytes)
{
    UniqueFd fd = install_support::create_exclusive(file, 0644);
    return fd && install_support::write_all(fd.get(), bytes) == 0 && ::fsync(fd.get()) == 0 && fd.close() == 0;
}

// The byte lengths of the Unicode white space characters that can start or end
// `text` (UTF-8 encodings of White_Space code points).
constexpr std::array<std::string_view, 25> white_space = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::size_t leading_space(std::string_view text)
{
    for (std::string_view space : white_space)
        if (text.starts_with(space))
            return space.size();
    return 0;
}

std::size_t trailing_space(std::string_view text)
{
    for (std::string_view space : white_space)
        if (text.ends_with(space))
            return space.size();
    return 0;
}

}  // namespace

void password_from_dialog_output(std::string& output)
{
    if (!base::is_valid_utf8(std::string_view(output))) {
        std::string decoded = base::decode_utf8_lossy(output);
        // Wiped before the assignment, which may move the text elsewhere.
        explicit_bzero(output.data(), output.size());
        output.clear();
        output.append(decoded);
        explicit_bzero(decoded.data(), decoded.size());
    }
    std::size_t begin = 0;
    while (std::size_t n = leading_space(std::string_view(output).substr(begin)))
        begin += n;
    std::size_t end = output.size();
    while (end > begin) {
        std::size_t n = trailing_space(std::string_view(output).substr(begin, end - begin));
        if (n == 0)
            break;
        end -= n;
    }
    // In place, so no copy of the password is left behind in freed memory.
    std::copy(output.begin() + static_cast<std::ptrdiff_t>(begin), output.begin() + static_cast<std::ptrdiff_t>(end),
              output.begin());
    std::size_t kept = end - begin;
    explicit_bzero(output.data() + kept, output.size() - kept);
    output.resize(kept);
}

bool is_valid_system_package(PackageType type, std::span<const std::uint8_t> bytes)
{
    switch (type) {
    case PackageType::Debian:
        return bytes.size() >= debian_signature.size() &&
               std::equal(debian_signature.begin(), debian_signature.end(), bytes.begin());
    case PackageType::Rpm:
        return bytes.size() >= rpm_minimum_size &&
               std::equal(rpm_signature.begin(), rpm_signature.end(), bytes.begin());
    }
    return false;
}

Result<void> install_system_package(PackageType type, std::span<const std::uint8_t> bytes,
                                    const std::vector<fs::path>& locations, const InstallOptions& options)
{
    const PackageRow& row = type == PackageType::Debian ? debian_row : rpm_row;
    if (!is_valid_system_package(type, bytes)) {
        if (type == PackageType::Debian)
            log(options, InstallLogLevel::Warning, "update is not a valid deb package");
        return std::unexpected(UpdateError{UpdateErrorKind::InvalidPackageFormat, "invalid updater binary format"});
    }

    // Root's installer reads the package file: a location where anybody else
    // could swap it (or the directory above it) while the password dialog is
    // open is passed over.
    std::optional<TempDirectory> directory;
    fs::path file;
    for (const fs::path& candidate : locations) {
        auto location = base::trusted_directory(candidate, ::geteuid());
        if (!location) {
            log(options, InstallLogLevel::Debug, "temporary location not used: " + location.error().text);
            continue;
        }
        auto made = TempDirectory::make(*location, row.temp_prefix);
        if (!made)
            continue;
        file = made->path() / row.file_name;
        if (write_package_file(file, bytes)) {
            directory = std::move(*made);
            break;
        }
    }
    if (!directory)
        return std::unexpected(UpdateError{UpdateErrorKind::NoTemporaryDirectory, "failed to create temporary directory"});
    if (options.on_temp_directory)
        options.on_temp_directory(directory->path());

    return install_with_privileges(row, file, options);
}

}  // namespace update
