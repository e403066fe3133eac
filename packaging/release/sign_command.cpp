// tallyvox-release sign: signs packages with the release secret key in
// minisign's format, with the trusted comment that binds each package to its
// version and file name, so that nobody has to type that comment by hand.
#include <iostream>
#include <optional>
#include <vector>

#include "packaging/release/commands.h"
#include "packaging/release/key_text.h"
#include "packaging/release/output_file.h"
#include "packaging/release/package_version.h"
#include "packaging/release/signing.h"
#include "update/binding.h"
#include "update/download.h"
#include "update/manifest.h"

namespace release {

// Printed as it stands by run_sign, so option names and defaults here must be kept in step by hand
// with its table and with check_sign_line.
const char* const sign_help =
    "usage: tallyvox-release sign --secret-key FILE --version VERSION [--password-fd N]\n"
    "           [--legacy] [--pubkey KEY] --package FILE [--package FILE] ...\n"
    "\n"
    "Signs each package with the minisign secret key and writes FILE.minisig beside\n"
    "it, with the trusted comment \"Tallyvox VERSION NAME\" (NAME being the file's\n"
    "name), which the shell compares with the version it is offered.\n"
    "\n"
    "  --secret-key FILE   the release secret key, as minisign -G wrote it; refused\n"
    "                      when another user owns it or its group or others can write it\n"
    "  --version VERSION   the release's semantic version (a leading \"v\" is dropped);\n"
    "                      every package must be of this version itself\n"
    "  --package FILE      a package to sign; give it once per package\n"
    "  --password-fd N     read the key's password from descriptor N (up to a line\n"
    "                      feed or the end) instead of asking on the terminal\n"
    "  --legacy            sign the bytes themselves rather than their BLAKE2b-512\n"
    "                      hash (both verify; prehashed is minisign's default)\n"
    "  --pubkey KEY        minisign.pub, a file with its base64, or the base64 itself:\n"
    "                      refuse unless the secret key is this key's\n"
    "\n"
    "A key made without a password (minisign -G -W) is used without asking.\n"
    "Every package is read and its version checked before the key is unlocked;\n"
    "each signature is verified before anything is written.\n";

namespace {

// The option values as typed. An unset optional means the option was not given, which
// check_sign_line needs to tell what is missing.
struct SignLine {
    std::optional<std::string> key_file, version, password_fd, pubkey;
    std::vector<std::string> packages;
    bool legacy = false;
};

// The same line after checking, with values parsed and paths settled; run_sign works from this and
// no longer from the raw text.
struct SignPlan {
    KeyInputs key;
    base::Version version;
    SigningMode mode = SigningMode::Prehashed;
    std::vector<std::filesystem::path> packages;
};

// Runs before run_sign reads a package or opens the secret key, so a mistyped line fails early.
// The first problem found is returned; a missing option is a usage error, while a version that
// does not parse is a plain Failure.
std::expected<SignPlan, Failure> check_sign_line(const SignLine& line)
{
    if (!line.key_file)
        return std::unexpected(usage_error("--secret-key is required"));
    if (!line.version)
        return std::unexpected(usage_error("--version is required"));
    if (line.packages.empty())
        return std::unexpected(usage_error("at least one --package is required"));
    SignPlan plan{.key = {.key_file = *line.key_file}, .version = {}, .mode = SigningMode::Prehashed, .packages = {}};
    if (line.password_fd) {
        auto fd = parse_descriptor("password-fd", *line.password_fd);
        if (!fd)
            return std::unexpected(fd.error());
        plan.key.password_fd = *fd;
    }
    // Read the way the shell reads it.
    auto version = update::parse_release_version(*line.version);
    if (!version)
        return std::unexpected(Failure{"version `" + *line.version + "` does not parse: " + version.error()});
    plan.version = *version;
    // Without --pubkey the field stays unset. The loaded key is used twice later: within plan.key
    // when the secret key is opened, and again for each signature.
    if (line.pubkey) {
        auto loaded = load_public_key(*line.pubkey);
        if (!loaded)
            return std::unexpected(Failure{loaded.error()});
        plan.key.public_key = std::move(*loaded);
    }
    plan.mode = line.legacy ? SigningMode::Legacy : SigningMode::Prehashed;
    // All names and targets are checked before any signing, so a bad last package stops the run
    // before the first is signed. The ".minisig" target must be formed as in run_sign, or a
    // different path would be checked than written.
    for (const std::string& package : line.packages) {
        if (auto named = check_signable_name(package); !named)
            return std::unexpected(named.error());
        if (auto target = check_output_target(package + ".minisig"); !target)
            return std::unexpected(Failure{target.error()});
        plan.packages.emplace_back(package);
    }
    return plan;
}

// A finished signature held in memory until those of all packages have been made.
struct Signed {
    std::filesystem::path signature_file;
    std::string text;
};

}  // namespace

// Works in stages, each completed for all packages before the next begins: read and check, unlock,
// sign, write. `packages`, `contents` and `signatures` run in parallel, so index i means the same
// package in each; no loop may skip an entry without returning.
std::expected<int, Failure> run_sign(std::span<const std::string> args)
{
    SignLine line;
    const OptionSpec table[] = {
        {"secret-key", &line.key_file},     {"version", &line.version}, {"package", &line.packages},
        {"password-fd", &line.password_fd}, {"pubkey", &line.pubkey},   {"legacy", &line.legacy},
    };
    auto help = bind_options_or_help(args, table);
    if (!help)
        return std::unexpected(help.error());
    // Tested before check_sign_line, so that help can be had without the required options.
    if (*help) {
        std::cout << sign_help;
        return 0;
    }
    auto plan = check_sign_line(line);
    if (!plan)
        return std::unexpected(plan.error());

    // Every package is read and checked before the key is unlocked: a
    // failure (or a crash) while reading then happens with no key in memory.
    std::vector<std::vector<std::uint8_t>> contents;
    // All packages stay in memory together until the end, so the peak is the sum of their sizes,
    // each read with the limit max_package_bytes.
    for (const auto& package : plan->packages) {
        auto bytes = read_bytes(package, update::max_package_bytes);
        if (!bytes)
            return std::unexpected(Failure{bytes.error()});
        if (auto versioned = check_package_version(package.string(), *bytes, plan->version); !versioned)
            return std::unexpected(Failure{versioned.error()});
        contents.push_back(std::move(*bytes));
    }
    // One unlock serves every package, so the password is needed once per run.
    auto key = open_release_key(plan->key);
    if (!key)
        return std::unexpected(key.error());
    std::vector<Signed> signatures;
    for (std::size_t i = 0; i < plan->packages.size(); ++i) {
        // Only the file name is bound, not its directory: dist/app.deb is signed as "app.deb", and
        // can be moved but not renamed without breaking the match.
        auto text = bound_signature(contents[i], plan->packages[i].filename().string(), plan->version, *key, plan->mode,
                                    plan->key.public_key);
        if (!text)
            return std::unexpected(text.error());
        signatures.push_back({plan->packages[i].string() + ".minisig", std::move(*text)});
    }
    // Writing waits for the last signature, so a signing failure leaves no new files. A failed
    // write ends the run with the signatures of earlier packages already in place.
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        // Never half a signature beside a package.
        if (auto written = write_replacing(signatures[i].signature_file, signatures[i].text, "signature"); !written)
            return std::unexpected(Failure{written.error()});
        // The comment is built again from the same version and file name that were given to
        // bound_signature; the two calls must keep matching for this line to be true.
        std::cout << "signed " << plan->packages[i].string() << " -> " << signatures[i].signature_file.string() << " ("
                  << (plan->mode == SigningMode::Prehashed ? "prehashed" : "legacy") << "), trusted comment: "
                  << update::release_binding_comment(plan->version, plan->packages[i].filename().string()) << std::endl;
    }
    return 0;
}

}  // namespace release
