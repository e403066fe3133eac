/*
 * Key and signature files are read within a size limit and turned into the base64 text that the
 * feed and the shell use. Both loaders then decode that text again and parse it with the update
 * code, so a text is returned only if those parsers accept it. The parsed values are dropped; only
 * the base64 goes back to the caller.
 */
#include "packaging/release/key_text.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/base64.h"
#include "base/errno_text.h"
#include "update/minisign.h"

namespace release {
namespace {

std::string trimmed(std::string_view text)
{
    constexpr std::string_view space = " \t\r\n";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    // This search cannot fail, as a character outside the set was found above. For "  abc\n" the
    // bounds are 2 and 4, giving 3 characters.
    auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& file, std::uint64_t limit)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::unexpected("cannot read " + file.string() + ": " + base::errno_text(errno));
    auto too_long = [&] {
        return "cannot read " + file.string() + ": it is longer than " + std::to_string(limit) + " bytes";
    };
    std::error_code ignored;
    std::vector<std::uint8_t> bytes;
    if (auto size = std::filesystem::file_size(file, ignored); !ignored) {
        if (size > limit)
            return std::unexpected(too_long());
        bytes.reserve(size);
    }
    // Read in pieces, stopping past the limit, for files whose size says
    // nothing (a pipe, a device) or grows while it is read.
    char piece[64 * 1024];
    // The last piece is usually short: read() then fails, but gcount() still tells how much
    // arrived. A file of 70000 bytes comes as 65536, then 4464, then nothing.
    while (in.read(piece, sizeof piece) || in.gcount() > 0) {
        // `bytes` never grows past the limit, so the subtraction cannot wrap. A file of exactly
        // `limit` bytes passes.
        if (static_cast<std::uint64_t>(in.gcount()) > limit - bytes.size())
            return std::unexpected(too_long());
        bytes.insert(bytes.end(), piece, piece + in.gcount());
    }
    // Reaching the end also sets the fail bit, so only the bad bit counts as a read error.
    if (in.bad())
        return std::unexpected("cannot read " + file.string() + ": " + base::errno_text(errno));
    return bytes;
}

std::expected<std::string, std::string> load_public_key(std::string_view given)
{
    std::string base64;
    std::error_code ignored;
    // Anything that is not an existing regular file is taken as the base64 itself, so a mistyped
    // path is reported by the decoding below.
    if (std::filesystem::is_regular_file(std::filesystem::path(given), ignored)) {
        auto bytes = read_bytes(std::filesystem::path(given), max_key_file_bytes);
        if (!bytes)
            return std::unexpected(bytes.error());
        std::string text(bytes->begin(), bytes->end());
        // minisign.pub itself, or a file holding its base64.
        base64 = text.starts_with("untrusted comment:") ? base::base64_encode(text) : trimmed(text);
    } else {
        base64 = std::string(given);
    }
    auto text = update::decode_base64_text(base64);
    if (!text)
        return std::unexpected("the public key is neither a minisign.pub file nor its base64: " + text.error().message);
    auto key = update::parse_minisign_public_key(*text);
    if (!key)
        return std::unexpected("the public key is not a minisign public key: " + key.error().message);
    return base64;
}

std::expected<std::string, std::string> load_signature(const std::filesystem::path& file)
{
    auto bytes = read_bytes(file, max_key_file_bytes);
    if (!bytes)
        return std::unexpected(bytes.error());
    std::string text(bytes->begin(), bytes->end());
    // The file is encoded byte for byte. Only its form is checked here, not whether it signs a
    // given package.
    std::string base64 = base::base64_encode(text);
    // The shell decodes it the same way before it parses it.
    auto decoded = update::decode_base64_text(base64);
    if (!decoded)
        return std::unexpected(file.string() + " is not a minisign signature: " + decoded.error().message);
    auto signature = update::parse_minisign_signature(*decoded);
    if (!signature)
        return std::unexpected(file.string() + " is not a minisign signature: " + signature.error().message);
    return base64;
}

}  // namespace release
