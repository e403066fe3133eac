/*
 * Drives the minisign command line to make a key pair and to sign files, and hands the results
 * back as text or base64. Constructing a MinisignKey generates both key files in its own temporary
 * directory; its signing methods then pass the secret key to minisign and read the signature file
 * back. Raw bytes are first stored as a file there, since the command signs files.
 * feed_signature() does the same with a key file from elsewhere.
 */
#include "tests/support/minisign_key.h"

#include <stdexcept>
#include <vector>

#include "base/base64.h"
#include "tests/support/files.h"
#include "tests/support/run.h"

namespace test_support {
namespace {

// Runs minisign with no terminal input, so that it can never wait for a password.
void run_minisign(std::vector<std::string> args)
{
    // `args` needs at least one entry: after the insert, at(1) is the caller's first argument, so
    // a failed signing reads "minisign -S failed".
    args.insert(args.begin(), "minisign");
    if (run_quietly(args) != 0)
        throw std::runtime_error("minisign " + args.at(1) + " failed");
}

}  // namespace

void write_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes)
{
    write_file(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string feed_signature(const std::filesystem::path& secret_key, const std::filesystem::path& file,
                           const std::string& trusted_comment)
{
    const std::filesystem::path signature = file.string() + ".minisig";
    std::vector<std::string> args = {"-S", "-s", secret_key.string(), "-m", file.string(), "-x", signature.string()};
    if (!trusted_comment.empty())
        args.insert(args.end(), {"-t", trusted_comment});
    run_minisign(args);
    return base::base64_encode(read_existing_file(signature));
}

// dir_ is declared before the two paths, so it exists when their initializers use it.
MinisignKey::MinisignKey() : public_key_(dir_.path() / "minisign.pub"), secret_key_(dir_.path() / "minisign.key")
{
    run_minisign({"-G", "-W", "-p", public_key_.string(), "-s", secret_key_.string()});
}

std::string MinisignKey::public_key_text() const
{
    return read_existing_file(public_key_);
}

std::string MinisignKey::pubkey_base64() const
{
    return base::base64_encode(public_key_text());
}

std::string MinisignKey::signature_text(const std::filesystem::path& file, SignatureMode mode,
                                        const std::string& trusted_comment) const
{
    // Each call writes this same path, so the text is read back at once and calls on one key must
    // not overlap.
    auto signature = dir_.path() / "package.minisig";
    std::vector<std::string> args = {"-S", "-s", secret_key_.string(), "-m", file.string(), "-x", signature.string()};
    if (mode == SignatureMode::Legacy)
        args.push_back("-l");
    if (!trusted_comment.empty())
        args.insert(args.end(), {"-t", trusted_comment});
    run_minisign(args);
    return read_existing_file(signature);
}

std::string MinisignKey::signature_text(std::span<const std::uint8_t> bytes, SignatureMode mode,
                                        const std::string& trusted_comment) const
{
    auto file = dir_.path() / "package";
    write_file(file, bytes);
    return signature_text(file, mode, trusted_comment);
}

std::string MinisignKey::signature_base64(std::span<const std::uint8_t> bytes, SignatureMode mode) const
{
    return base::base64_encode(signature_text(bytes, mode));
}

}  // namespace test_support
