/*
 * Turns a key file into an unlocked SecretKey, and uses such a key to make signature texts that
 * have already passed verification. open_release_key drives the first half: it closes the process
 * to dumps, reads the checked file, parses it, gets a password if the key is encrypted, unlocks it
 * and compares it with the expected public key. The caller keeps that key and hands it to
 * bound_signature for a package. Failures come back as a Failure whose message names the file or
 * the step.
 */
#include "packaging/release/signing.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/base64.h"
#include "base/errno_text.h"
#include "base/unique_fd.h"
#include "packaging/release/key_text.h"
#include "packaging/release/password.h"
#include "update/binding.h"
#include "update/download.h"
#include "update/minisign.h"

namespace release {
namespace {

// The file's bytes, wiped when they go: for a key without a password they
// are the secret key itself.
struct KeyFileBytes {
    std::vector<std::uint8_t> bytes;
    KeyFileBytes() = default;
    KeyFileBytes(KeyFileBytes&&) = default;  // a moved vector hands its buffer over whole
    // Move assignment would free the target's old buffer without the destructor's wipe, so it is
    // ruled out.
    KeyFileBytes& operator=(KeyFileBytes&&) = delete;
    // A vector that has been moved from is empty, so the source of a move wipes nothing.
    ~KeyFileBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Judges the open descriptor, not the path, so the file checked is the one then read even if the
// path is replaced meanwhile; `file` serves only the messages.
std::expected<void, Failure> check_key_file(int fd, const std::filesystem::path& file)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(Failure{base::errno_text("cannot look at " + file.string(), errno)});
    if (!S_ISREG(st.st_mode))
        return std::unexpected(Failure{file.string() + " is not a regular file"});
    // The effective user counts, and root is no exception: uid 0 signing with a file of uid 1000
    // is refused.
    if (st.st_uid != ::geteuid())
        return std::unexpected(Failure{file.string() + " belongs to user " + std::to_string(st.st_uid) +
                                       ", not to the user signing: a key someone else controls is not used"});
    // Only write bits matter: 0644 & 0022 is 0 and passes, 0664 & 0022 is 0020 and is refused.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return std::unexpected(Failure{file.string() + " can be changed by its group or by others: make it private "
                                                       "(chmod 600) before signing with it"});
    return {};
}

std::expected<KeyFileBytes, Failure> read_key_file(const std::filesystem::path& file)
{
    base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return std::unexpected(Failure{base::errno_text("cannot read " + file.string(), errno)});
    if (auto checked = check_key_file(fd.get(), file); !checked)
        return std::unexpected(checked.error());
    KeyFileBytes key;
    key.bytes.reserve(max_key_file_bytes);  // never reallocated, so never copied
    std::uint8_t piece[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(Failure{base::errno_text("cannot read " + file.string(), errno)});
        if (n == 0)
            break;
        // Tested before the insert, which keeps the buffer within its reserved capacity. A file of
        // exactly max_key_file_bytes is accepted, one byte more is not.
        if (key.bytes.size() + static_cast<std::size_t>(n) > max_key_file_bytes)
            return std::unexpected(Failure{"cannot read " + file.string() + ": it is longer than " +
                                           std::to_string(max_key_file_bytes) + " bytes"});
        key.bytes.insert(key.bytes.end(), piece, piece + n);
    }
    sodium_memzero(piece, sizeof piece);
    return key;
}

}  // namespace

std::expected<void, Failure> close_process_to_dumps()
{
    // The hard limit is zero as well, so an unprivileged process cannot raise it again.
    const rlimit none{.rlim_cur = 0, .rlim_max = 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        return std::unexpected(Failure{base::errno_text("cannot turn core dumps off", errno)});
    // Needed besides the limit: Linux ignores RLIMIT_CORE when core dumps are piped to a program.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return std::unexpected(Failure{base::errno_text("cannot turn core dumps and tracing off", errno)});
    return {};
}

std::expected<SecretKey, Failure> open_release_key(const KeyInputs& inputs)
{
    const std::string shown = inputs.key_file.string();
    // From here on the process holds secrets: the key file's bytes (the key
    // itself when it has no password), the password, then the unlocked key.
    if (auto closed = close_process_to_dumps(); !closed)
        return std::unexpected(closed.error());
    auto file = read_key_file(inputs.key_file);
    if (!file)
        return std::unexpected(file.error());
    auto locked =
        parse_secret_key(std::string_view(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size()));
    if (!locked)
        return std::unexpected(Failure{shown + " is not a minisign secret key: " + locked.error()});
    // Optional so that it can be destroyed early, and it stays empty for a key that is not
    // encrypted.
    std::optional<Password> password;
    if (locked->encrypted) {
        // Tests whether a descriptor was given, not its value, so descriptor 0 (standard input)
        // works.
        auto given = inputs.password_fd ? read_password_from_fd(*inputs.password_fd)
                                        : ask_password_on_terminal("Password for " + shown + ": ");
        if (!given)
            return std::unexpected(Failure{given.error()});
        password.emplace(std::move(*given));
    }
    auto key = unlock_secret_key(*locked, password ? password->text() : std::string_view());
    // Comes before the result is tested, so a failed unlock drops the password too.
    password.reset();
    sodium_memzero(locked->keynum.data(), locked->keynum.size());
    if (!key)
        return std::unexpected(Failure{"cannot use " + shown + ": " + key.error()});
    if (inputs.public_key) {
        auto text = update::decode_base64_text(*inputs.public_key);
        // Bad base64, an unparsable key and a different key id all give false, and so share one
        // message.
        const bool same = text && [&] {
            auto wanted = update::parse_minisign_public_key(*text);
            return wanted && wanted->key_id == key->key_id;
        }();
        if (!same)
            return std::unexpected(Failure{shown + " is not the secret key of --pubkey"});
    }
    return std::move(*key);
}

std::expected<std::string, Failure> bound_signature(std::span<const std::uint8_t> bytes, std::string_view file_name,
                                                    const base::Version& version, const SecretKey& key,
                                                    SigningMode mode, const std::optional<std::string>& public_key)
{
    const std::string comment = update::release_binding_comment(version, file_name);
    std::string text = signature_text(bytes, key, comment, mode);
    // The verifier takes key and signature as base64, hence the encoding here and below; the text
    // returned is the plain one.
    const std::string pubkey = public_key.value_or(base::base64_encode(key.public_key_text()));
    // What the shell will do with it, before it is written.
    if (auto verified = update::verify_package_signature(bytes, base::base64_encode(text), pubkey); !verified)
        return std::unexpected(Failure{"the signature made for " + std::string(file_name) +
                                       " does not verify: " + verified.error().message});
    return text;
}

// bound_signature does not call this itself. Only the last path component counts: "out/app.tar"
// gives "app.tar", while "out/" gives an empty name and is refused. A line break in the name would
// split the comment in two.
std::expected<void, Failure> check_signable_name(const std::filesystem::path& package)
{
    const std::string name = package.filename().string();
    if (name.empty() || name.find_first_of("\r\n") != std::string::npos)
        return std::unexpected(
            Failure{"the file name of " + package.string() + " cannot go into a one-line trusted comment"});
    return {};
}

}  // namespace release
