// The .deb and .rpm paths: the verified package is written to a private
// directory and handed to dpkg or rpm through pkexec, else through sudo with a
// password asked for graphically (which only sudo ever reads), else through
// plain sudo.
#include "update/install_package_manager.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <utility>

#include "base/child_pipes.h"
#include "base/child_process.h"
#include "base/temp_directory.h"
#include "base/trusted_directory.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "update/install_support.h"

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

// The text of a failed run, as the update reports it.
UpdateError child_error(const std::string& program, const base::ChildError& error)
{
    std::string what;
    switch (error.step) {
    case base::ChildError::Step::Pipes: what = "failed to make pipes for `" + program + "`"; break;
    case base::ChildError::Step::Start: what = "failed to start `" + program + "`"; break;
    case base::ChildError::Step::Write: what = "failed to write to `" + program + "`"; break;
    case base::ChildError::Step::Wait: what = "failed to wait for `" + program + "`"; break;
    }
    return UpdateError::io(what, error.errno_value);
}

// Runs a program found on PATH with `input` on its standard input; its output
// goes to `output` (up to that string's capacity) or nowhere, its error
// nowhere. Returns the wait status.
Result<int> run_piped(const std::vector<std::string>& argv, std::span<const char> input, std::string* output)
{
    auto status = base::run_piped({.argv = argv}, input, output);
    if (!status)
        return std::unexpected(child_error(argv.front(), status.error()));
    return *status;
}

// sudo with "-S" reads the password from its standard input when it needs
// one, and leaves that input to the command when it does not (NOPASSWD, or a
// time stamp that is still valid), so the password must never reach dpkg
// that way. Nor can the password be validated first ("sudo -S -v") and the
// installer run later under "sudo -n": where sudo keeps no time stamp (a
// timestamp_timeout of 0) that second run always fails. So there is one run,
// whose command is a shell that gives the installer /dev/null as its standard
// input before it becomes the installer: whatever sudo leaves unread on the
// pipe, the password included, is never read by anything running as root.
// The wait status of that run.
Result<int> install_with_password(const std::vector<std::string>& installer, SecretText& password)
{
    std::vector<std::string> argv = {"sudo", "-S", "--", "/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null"};
    argv.insert(argv.end(), installer.begin(), installer.end());
    auto status = run_piped(argv, password.text, nullptr);
    password.wipe();
    return status;
}

// Asks zenity, then kdialog, for the password; false when neither gives one.
// zenity's --password dialog ignores --text (Debian 12's zenity 3.44 among
// others), so it would never say what asks or why: a hidden-text entry dialog
// shows the same title and text and prints what was typed, as --password does.
bool ask_password(SecretText& password)
{
    const std::vector<std::vector<std::string>> dialogs = {
        {"zenity", "--entry", "--hide-text", std::string(password_title), "--text=" + std::string(password_prompt)},
        {"kdialog", "--password", std::string(password_prompt)},
    };
    for (const auto& dialog : dialogs) {
        password.wipe();
        auto status = run_piped(dialog, {}, &password.text);
        if (status && base::exited_with_success(*status) && password.text.size() < password.text.capacity()) {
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

    auto pkexec = base::run({.argv = command_after({"pkexec"})});
    if (pkexec && base::exited_with_success(*pkexec)) {
        log(options, InstallLogLevel::Debug, installed_with(file, "pkexec"));
        return {};
    }

    {
        // A dialog that exits with 0 gives a password even if it is empty:
        // sudo decides what it is worth.
        SecretText password;
        if (ask_password(password)) {
            password.text.push_back('\n');
            auto status = install_with_password(command_after({}), password);
            if (!status)
                return std::unexpected(status.error());
            if (base::exited_with_success(*status)) {
                log(options, InstallLogLevel::Debug, installed_with(file, "GUI sudo"));
                return {};
            }
        }
    }

    auto sudo = base::run({.argv = command_after({"sudo"})});
    if (!sudo)
        return std::unexpected(child_error("sudo", sudo.error()));
    if (!base::exited_with_success(*sudo))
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
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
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
        return std::unexpected(
            UpdateError{UpdateErrorKind::NoTemporaryDirectory, "failed to create temporary directory"});
    if (options.on_temp_directory)
        options.on_temp_directory(directory->path());

    return install_with_privileges(row, file, options);
}

}  // namespace update
