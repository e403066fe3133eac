// tallyvox-release sign: signs packages with the release secret key in
// minisign's format, with the trusted comment that binds each package to its
// version and file name, so that nobody has to type that comment by hand.
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/semver.h"
#include "packaging/release/commands.h"
#include "packaging/release/key_text.h"
#include "packaging/release/output_file.h"
#include "packaging/release/password.h"
#include "packaging/release/secret_key.h"
#include "update/binding.h"
#include "update/download.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace release {

const char* const sign_help =
    "usage: tallyvox-release sign --secret-key FILE --version VERSION [--password-fd N]\n"
    "           [--legacy] [--pubkey KEY] --package FILE [--package FILE] ...\n"
    "\n"
    "Signs each package with the minisign secret key and writes FILE.minisig beside\n"
    "it, with the trusted comment \"Tallyvox VERSION NAME\" (NAME being the file's\n"
    "name), which the shell compares with the version it is offered.\n"
    "\n"
    "  --secret-key FILE   the release secret key, as minisign -G wrote it\n"
    "  --version VERSION   the release's semantic version (a leading \"v\" is dropped)\n"
    "  --package FILE      a package to sign; give it once per package\n"
    "  --password-fd N     read the key's password from descriptor N (up to a line\n"
    "                      feed or the end) instead of asking on the terminal\n"
    "  --legacy            sign the bytes themselves rather than their BLAKE2b-512\n"
    "                      hash (both verify; prehashed is minisign's default)\n"
    "  --pubkey KEY        minisign.pub, a file with its base64, or the base64 itself:\n"
    "                      refuse unless the secret key is this key's\n"
    "\n"
    "A key made without a password (minisign -G -W) is used without asking.\n"
    "Each signature is verified before it is written; nothing is written for a\n"
    "package that fails.\n";

namespace {

std::expected<int, Failure> parse_fd(const std::string& text)
{
    int fd = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (error != std::errc() || end != text.data() + text.size() || fd < 0)
        return std::unexpected(usage_error("--password-fd must be a descriptor number"));
    return fd;
}

}  // namespace

std::expected<int, Failure> run_sign(std::span<const std::string> args)
{
    auto options =
        read_options(args, {"secret-key", "version", "package", "password-fd", "pubkey"}, {"legacy", "help"});
    if (!options)
        return std::unexpected(usage_error(options.error()));
    std::optional<std::string> key_file, version_text, password_fd_text, pubkey_arg;
    std::vector<std::filesystem::path> packages;
    SigningMode mode = SigningMode::Prehashed;
    for (const Option& option : *options) {
        if (option.name == "help") {
            std::cout << sign_help;
            return 0;
        }
        if (option.name == "legacy") {
            mode = SigningMode::Legacy;
            continue;
        }
        if (option.name == "package") {
            packages.emplace_back(option.value);
            continue;
        }
        std::optional<std::string>& slot = option.name == "secret-key" ? key_file
                                           : option.name == "version"  ? version_text
                                           : option.name == "pubkey"   ? pubkey_arg
                                                                       : password_fd_text;
        if (slot)
            return std::unexpected(usage_error("--" + option.name + " given twice"));
        slot = option.value;
    }
    if (!key_file)
        return std::unexpected(usage_error("--secret-key is required"));
    if (!version_text)
        return std::unexpected(usage_error("--version is required"));
    if (packages.empty())
        return std::unexpected(usage_error("at least one --package is required"));
    std::optional<int> password_fd;
    if (password_fd_text) {
        auto fd = parse_fd(*password_fd_text);
        if (!fd)
            return std::unexpected(fd.error());
        password_fd = *fd;
    }

    // Read the way the shell reads it.
    auto version = update::parse_release_version(*version_text);
    if (!version)
        return std::unexpected(Failure{"version `" + *version_text + "` does not parse: " + version.error()});

    // Every package is checked before the password is asked for.
    for (const auto& package : packages) {
        const std::string name = package.filename().string();
        if (name.empty() || name.find_first_of("\r\n") != std::string::npos)
            return std::unexpected(
                Failure{"the file name of " + package.string() + " cannot go into a one-line trusted comment"});
        std::error_code error;
        if (!std::filesystem::is_regular_file(package, error) || !std::ifstream(package, std::ios::binary))
            return std::unexpected(Failure{"cannot read " + package.string() + " (not a readable file)"});
    }

    std::optional<std::string> expected_key;
    if (pubkey_arg) {
        auto loaded = load_public_key(*pubkey_arg);
        if (!loaded)
            return std::unexpected(Failure{loaded.error()});
        expected_key = std::move(*loaded);
    }

    auto key_bytes = read_bytes(*key_file, max_key_file_bytes);
    if (!key_bytes)
        return std::unexpected(Failure{key_bytes.error()});
    auto locked =
        parse_secret_key(std::string_view(reinterpret_cast<const char*>(key_bytes->data()), key_bytes->size()));
    if (!locked)
        return std::unexpected(Failure{*key_file + " is not a minisign secret key: " + locked.error()});

    std::optional<Password> password;
    if (locked->encrypted) {
        auto given = password_fd ? read_password_from_fd(*password_fd)
                                 : ask_password_on_terminal("Password for " + *key_file + ": ");
        if (!given)
            return std::unexpected(Failure{given.error()});
        password.emplace(std::move(*given));
    }
    auto key = unlock_secret_key(*locked, password ? password->text() : std::string_view());
    password.reset();
    if (!key)
        return std::unexpected(Failure{"cannot use " + *key_file + ": " + key.error()});

    const std::string pubkey = base::base64_encode(key->public_key_text());
    if (expected_key) {
        auto wanted = update::parse_minisign_public_key(*update::decode_base64_text(*expected_key));
        if (!wanted || wanted->key_id != key->key_id)
            return std::unexpected(Failure{*key_file + " is not the secret key of --pubkey"});
    }

    for (const auto& package : packages) {
        auto bytes = read_bytes(package, update::max_package_bytes);
        if (!bytes)
            return std::unexpected(Failure{bytes.error()});
        const std::string comment = update::release_binding_comment(*version, package.filename().string());
        const std::string text = signature_text(*bytes, *key, comment, mode);
        // What the shell will do with it, before it is written.
        if (auto verified = update::verify_package_signature(*bytes, base::base64_encode(text), pubkey); !verified)
            return std::unexpected(Failure{"the signature made for " + package.string() +
                                           " does not verify: " + verified.error().message});
        std::filesystem::path signature_file = package;
        signature_file += ".minisig";
        // Never half a signature beside a package.
        if (auto written = write_replacing(signature_file, text, "signature"); !written)
            return std::unexpected(Failure{written.error()});
        std::cout << "signed " << package.string() << " -> " << signature_file.string() << " ("
                  << (mode == SigningMode::Prehashed ? "prehashed" : "legacy") << "), trusted comment: " << comment
                  << '\n';
    }
    return 0;
}

}  // namespace release
