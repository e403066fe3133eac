/*
 * Makes a minisign key pair in a temporary directory and signs files or byte buffers with it, by
 * running the minisign program as a child process. The constructor generates the keys; each
 * signing call then has minisign write a signature file into the same directory and reads its text
 * back. Byte buffers are first written to a file there and go on through the overload for paths.
 * These work files have fixed names, so two signing calls on one object must not overlap.
 */
#include "tests/support/minisign_key.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "base/base64.h"

extern char** environ;

namespace test_support {
namespace {

// Runs minisign with no terminal input, so that it can never wait for a password.
void run_minisign(std::vector<std::string> args)
{
    // The program name takes the place of argv[0], which is why args.at(1) in the error below is
    // the operation, "-G" or "-S".
    args.insert(args.begin(), "minisign");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must not be changed until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number instead of setting errno, so rc is what strerror gets.
    if (rc != 0) throw std::runtime_error(std::string("cannot start minisign: ") + std::strerror(rc));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Death by a signal counts as failure just as a nonzero exit status does.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("minisign " + args.at(1) + " failed");
}

}  // namespace

std::string read_file(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// dir_ is declared before the two paths and so is constructed first; they are built from its path.
// The files go away with it when the object is destroyed.
MinisignKey::MinisignKey()
    : public_key_(dir_.path() / "minisign.pub"), secret_key_(dir_.path() / "minisign.key")
{
    run_minisign({"-G", "-W", "-p", public_key_.string(), "-s", secret_key_.string()});
}

std::string MinisignKey::public_key_text() const
{
    return read_file(public_key_);
}

std::string MinisignKey::pubkey_base64() const
{
    // Encodes the whole text of the file, its comment line included, not the key line alone.
    return base::base64_encode(public_key_text());
}

std::string MinisignKey::signature_text(const std::filesystem::path& file, SignatureMode mode,
                                        const std::string& trusted_comment) const
{
    auto signature = dir_.path() / "package.minisig";
    std::vector<std::string> args = {"-S", "-s", secret_key_.string(), "-m", file.string(),
                                     "-x", signature.string()};
    // The prehashed form is left to minisign's default, so only the legacy form needs a flag.
    if (mode == SignatureMode::Legacy) args.push_back("-l");
    if (!trusted_comment.empty()) args.insert(args.end(), {"-t", trusted_comment});
    run_minisign(args);
    return read_file(signature);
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
