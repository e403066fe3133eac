/*
 * Checks update::verify_package_signature against keys and signatures that the real minisign
 * program makes once for the whole suite. A test takes the text of a signature or public key file,
 * usually changes one line or byte of it, wraps the text in base64 as the verifier expects, and
 * compares the returned error kind and message. The messages show which stage refused the input:
 * the outer base64, the text encoding, the form of the lines, the algorithm, the key id or the
 * cryptography. The fixture's static texts are shared, so tests change copies of them.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <vector>

#include "base/base64.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using update::UpdateErrorKind;

using test_support::read_file;

using test_support::write_file;

// Runs minisign in `dir` with stdin and stdout on /dev/null, so that it can
// never wait for a password; returns its exit status.
int run_minisign(const fs::path& dir, std::vector<std::string> args)
{
    // The program itself goes in front as argv[0]; callers pass only its options.
    args.insert(args.begin(), test_support::paths::minisign);
    test_support::Child minisign({.argv = std::move(args), .cwd = dir, .out = test_support::Stream::null()});
    const int status = minisign.wait();
    // No exit status is -1, so a minisign killed by a signal cannot pass the callers' comparison
    // with 0.
    return minisign.ended_by_signal() ? -1 : status;
}

// Returns a view, not a copy: the text must outlive the span, so a temporary string may only be
// passed within the same full expression.
std::span<const std::uint8_t> bytes_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Puts a CR before each LF without looking at what precedes it: "a\nb" becomes "a\r\nb", and text
// that already has CRLF would get a second CR.
std::string to_crlf(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Splits at LF and keeps any CR. A final LF adds no empty line, so "a\nb\n" gives two lines and
// join_lines restores exactly that text.
std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Ends the last line with LF too. A text that had no final LF therefore comes back one byte longer
// from split_lines and join_lines.
std::string join_lines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += l + '\n';
    return out;
}

// Rewrites the two algorithm bytes at the start of a base64 line.
std::string with_algorithm(const std::string& line, std::string_view algorithm)
{
    // The line must decode to at least two bytes and the algorithm must have two characters, since
    // the indexing below checks neither. What follows the first two bytes, such as the key id,
    // stays as it was.
    auto bytes = base::base64_decode(line).value();
    bytes[0] = static_cast<std::uint8_t>(algorithm[0]);
    bytes[1] = static_cast<std::uint8_t>(algorithm[1]);
    return base::base64_encode(bytes);
}

// Keys, package and signatures are made once and shared by all tests as static members. Tests only
// read them and the files in dir, so their order does not matter; a test that wrote there would
// change what later ones see.
class Minisign : public testing::Test {
protected:
    // The order matters: the key pairs and the package files must exist before the signing
    // commands that name them. File names in the commands are relative, because run_minisign
    // starts the program in dir.
    static void SetUpTestSuite()
    {
        scratch = new test_support::TempDir();
        dir = scratch->path();
        // -W makes a secret key without a password. Otherwise minisign would ask for one, here and
        // at each signing.
        ASSERT_EQ(run_minisign(dir, {"-G", "-W", "-p", "a.pub", "-s", "a.key"}), 0)
            << "cannot run " << test_support::paths::minisign << " (install Debian's minisign)";
        ASSERT_EQ(run_minisign(dir, {"-G", "-W", "-p", "b.pub", "-s", "b.key"}), 0);

        package.resize(100000);
        // A fixed seed gives the same package in each run, so a failure can be repeated. The cast
        // keeps the low eight bits of each number, so the content is binary and may hold NUL
        // bytes.
        std::mt19937 rng(42);
        for (auto& c : package)
            c = static_cast<char>(rng());
        write_file(dir / "package", package);
        write_file(dir / "empty", "");

        // Without -l minisign signs a hash of the file, with -l the file's own bytes. The verifier
        // has to take both forms, so the package and the empty file are each signed both ways.
        ASSERT_EQ(run_minisign(dir, {"-S", "-s", "a.key", "-m", "package", "-x", "prehashed.sig"}), 0);
        ASSERT_EQ(run_minisign(dir, {"-S", "-l", "-s", "a.key", "-m", "package", "-x", "legacy.sig"}), 0);
        ASSERT_EQ(run_minisign(dir, {"-S", "-s", "a.key", "-m", "empty", "-x", "empty.sig"}), 0);
        ASSERT_EQ(run_minisign(dir, {"-S", "-l", "-s", "a.key", "-m", "empty", "-x", "empty-legacy.sig"}), 0);
        // Key B signs the same package, so this signature differs from a good one only in the key
        // behind it, not in what was signed.
        ASSERT_EQ(run_minisign(dir, {"-S", "-s", "b.key", "-m", "package", "-x", "other-key.sig"}), 0);
        // -t sets the trusted comment. The test that alters it first compares the third line with
        // this exact text, so the two must change together.
        ASSERT_EQ(run_minisign(dir, {"-S", "-s", "a.key", "-m", "package", "-x", "commented.sig", "-t",
                                     "release 0.3.0 for linux"}),
                  0);

        pubkey_text = read_file(dir / "a.pub");
        prehashed_text = read_file(dir / "prehashed.sig");
    }

    static void TearDownTestSuite()
    {
        // The pointer ties the directory's lifetime to the suite instead of to static destruction
        // at program exit. Resetting it leaves no dangling pointer if the suite is repeated in one
        // process.
        delete scratch;
        scratch = nullptr;
    }

    // The verifier takes the whole minisign file as one base64 string. There are thus two layers:
    // this outer one, and the inner base64 on the key and signature lines of the text.
    static std::string b64_file(std::string_view name) { return base::base64_encode(read_file(dir / name)); }
    static std::string pubkey() { return base::base64_encode(pubkey_text); }

    // Signature and key have the same type, so the compiler does not notice when they are swapped:
    // the signature comes second, the key third.
    static update::Result<void> verify(std::string_view pkg, std::string_view signature_b64,
                                       std::string_view pubkey_b64)
    {
        return update::verify_package_signature(bytes_of(pkg), signature_b64, pubkey_b64);
    }

    // The assertion keeps error() from being called on a success. It leaves only this helper, so
    // the calling test goes on with its next case. The message is compared whole, which makes its
    // exact wording part of the contract.
    static void expect_signature_error(const update::Result<void>& result, std::string_view text)
    {
        ASSERT_FALSE(result) << "expected: " << text;
        EXPECT_EQ(result.error().kind, UpdateErrorKind::SignatureError) << result.error().message;
        EXPECT_EQ(result.error().message, text);
    }

    // Owned by the fixture: created in SetUpTestSuite, deleted in TearDownTestSuite.
    static inline test_support::TempDir* scratch = nullptr;
    static inline fs::path dir;
    static inline std::string package;
    // Text of a.pub: a comment line, then base64 of 42 bytes, made of two for the algorithm, eight
    // for the key id and 32 for the key.
    static inline std::string pubkey_text;
    // Text of prehashed.sig in four lines: untrusted comment, signature, trusted comment, and the
    // signature that covers the trusted comment. Tests index them from 0, so lines[2] is the
    // trusted comment.
    static inline std::string prehashed_text;
};

TEST_F(Minisign, signatures_made_either_way_verify)
{
    for (auto name : {"prehashed.sig", "legacy.sig", "commented.sig"}) {
        auto result = verify(package, b64_file(name), pubkey());
        // The streamed part is evaluated only when the expectation fails, so error() is not called
        // on a successful result.
        EXPECT_TRUE(result) << name << ": " << result.error().message;
    }
}

TEST_F(Minisign, an_empty_package_signed_over_zero_bytes_verifies)
{
    for (auto name : {"empty.sig", "empty-legacy.sig"}) {
        auto result = verify("", b64_file(name), pubkey());
        EXPECT_TRUE(result) << name << ": " << result.error().message;
    }
    // The counterpart: a valid signature of the 100000-byte package must not pass for an empty
    // one, so emptiness is no shortcut to success.
    expect_signature_error(verify("", b64_file("prehashed.sig"), pubkey()), "The signature verification failed");
}

TEST_F(Minisign, a_changed_package_byte_fails)
{
    // First, middle and last byte, here offsets 0, 50000 and 99999, so a verifier that read only
    // part of the package would be caught.
    for (std::size_t at : {std::size_t{0}, package.size() / 2, package.size() - 1}) {
        // A fresh copy for each offset keeps exactly one bit different from the signed package.
        std::string changed = package;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        for (auto name : {"prehashed.sig", "legacy.sig"})
            expect_signature_error(verify(changed, b64_file(name), pubkey()), "The signature verification failed");
    }
    // Here all signed bytes are intact and only the length grows, to 100001.
    expect_signature_error(verify(package + "x", b64_file("prehashed.sig"), pubkey()),
                           "The signature verification failed");
}

// The package and its own signature stay valid throughout, so only the check of the fourth line,
// which signs the trusted comment, can refuse these texts.
TEST_F(Minisign, a_modified_trusted_comment_fails)
{
    auto lines = split_lines(read_file(dir / "commented.sig"));
    // Makes sure index 2 is the trusted comment before the loop overwrites it.
    ASSERT_EQ(lines[2], "trusted comment: release 0.3.0 for linux");
    for (auto comment :
         {"trusted comment: release 9.9.9 for linux", "trusted comment: release 0.3.0 for linu", "trusted comment: "}) {
        // The prefix with its space is kept in each variant. Without it the text would be refused
        // as malformed and the cryptography would not be reached.
        lines[2] = comment;
        expect_signature_error(verify(package, base::base64_encode(join_lines(lines)), pubkey()),
                               "The signature verification failed");
    }
    // A trusted comment taken from another valid signature of the same package.
    auto other = split_lines(prehashed_text);
    // Read again because the loop left its last variant in lines[2].
    lines = split_lines(read_file(dir / "commented.sig"));
    lines[2] = other[2];
    expect_signature_error(verify(package, base::base64_encode(join_lines(lines)), pubkey()),
                           "The signature verification failed");
}

TEST_F(Minisign, a_signature_of_another_key_names_the_key_mismatch)
{
    // Tried from both sides, B's signature under key A and then A's under key B. The key ids are
    // compared before the cryptography, hence a message of its own.
    expect_signature_error(verify(package, b64_file("other-key.sig"), pubkey()),
                           "The signature was created with a different key than the one provided");
    expect_signature_error(verify(package, b64_file("prehashed.sig"), b64_file("b.pub")),
                           "The signature was created with a different key than the one provided");
}

TEST_F(Minisign, a_signature_under_a_copied_key_id_still_fails)
{
    // Key B's key bytes with key A's id: the id matches, the cryptography must not.
    auto a = base::base64_decode(split_lines(pubkey_text)[1]).value();
    auto b = base::base64_decode(split_lines(read_file(dir / "b.pub"))[1]).value();
    // Bytes 0 and 1 are the algorithm, 2 to 9 the key id, and the key starts at 10. Copying eight
    // bytes from offset 2 therefore changes the id alone and gets the key past the mismatch check.
    std::copy_n(a.begin() + 2, 8, b.begin() + 2);
    std::string forged = "untrusted comment: forged\n" + base::base64_encode(b) + "\n";
    expect_signature_error(verify(package, b64_file("prehashed.sig"), base::base64_encode(forged)),
                           "The signature verification failed");
}

TEST_F(Minisign, malformed_minisign_texts_are_invalid_encoding)
{
    const auto lines = split_lines(prehashed_text);
    // Starts from the intact lines on each call, so a case holds just one fault. The index counts
    // from 0.
    auto with_line = [&](std::size_t i, std::string replacement) {
        auto l = lines;
        l[i] = std::move(replacement);
        return base::base64_encode(join_lines(l));
    };
    // The prefix "trusted comment: " is 17 characters long, so substr(17) yields the bare comment,
    // to which the cases attach wrong prefixes. The fourth line must decode to exactly 64 bytes,
    // which is why 63 are refused.
    const std::string signature_cases[] = {
        with_line(2, "trusted comment:" + lines[2].substr(17)),  // no space after the colon
        with_line(2, "untrusted comment: " + lines[2].substr(17)),
        with_line(2, "trusted comment:"),  // 16 bytes
        with_line(2, "Trusted comment: " + lines[2].substr(17)),
        with_line(1, lines[1].substr(0, lines[1].size() - 4)),  // 71 bytes
        with_line(1, lines[1] + "AAAA"),                        // 77 bytes
        with_line(1, lines[1] + " "),                           // not base64
        with_line(3, base::base64_encode(std::string(63, 'x'))),
        with_line(3, ""),
        base::base64_encode(lines[0] + "\n" + lines[1] + "\n" + lines[2]),  // no fourth line
        base::base64_encode(lines[0] + "\n" + lines[1] + "\n"),
        base::base64_encode(lines[0]),
        base::base64_encode(""),
        base::base64_encode(lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n"),  // comment line missing
    };
    // The key is intact here, so the error can only come from the signature text.
    for (const auto& sig : signature_cases)
        expect_signature_error(verify(package, sig, pubkey()), "Invalid encoding in minisign data");

    const auto key_lines = split_lines(pubkey_text);
    // A key has 42 bytes, so 41 and 43 are tried. Both begin with "EE", which is also an unknown
    // algorithm; that the encoding error is expected fixes the order: length first, algorithm
    // second.
    const std::string key_cases[] = {
        base::base64_encode(key_lines[0] + "\n"),
        base::base64_encode(key_lines[0]),
        base::base64_encode(key_lines[0] + "\n" + base::base64_encode(std::string(41, 'E')) + "\n"),
        base::base64_encode(key_lines[0] + "\n" + base::base64_encode(std::string(43, 'E')) + "\n"),
        base::base64_encode(key_lines[1] + "\n"),  // the key on the comment line
    };
    for (const auto& key : key_cases)
        expect_signature_error(verify(package, b64_file("prehashed.sig"), key), "Invalid encoding in minisign data");
}

// Calls the parser directly, since no key matches these made-up bytes: "ED" and 72 more give the
// 74 bytes of a signature line, and 64 fill the last line. The space after the colon belongs to
// the prefix; without it the line is malformed.
TEST_F(Minisign, the_trusted_comment_may_be_empty)
{
    // A bare prefix passes the form check; only the cryptography decides then.
    auto parsed =
        update::parse_minisign_signature(join_lines({"c", base::base64_encode("ED" + std::string(72, 'x')),
                                                     "trusted comment: ", base::base64_encode(std::string(64, 'x'))}));
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->trusted_comment, "");
}

TEST_F(Minisign, unknown_algorithm_identifiers_are_not_supported)
{
    const auto lines = split_lines(prehashed_text);
    const auto key_lines = split_lines(pubkey_text);
    // Case matters, and both letters count. The last entry begins with a NUL byte, so the views
    // below are given the length 2; measured as a C string it would be empty.
    for (auto algorithm : {"ed", "eD", "EE", "Xd", "\0d"}) {
        auto l = lines;
        l[1] = with_algorithm(l[1], std::string_view(algorithm, 2));
        expect_signature_error(verify(package, base::base64_encode(join_lines(l)), pubkey()),
                               "This signature algorithm is not supported by this implementation");
        // Now the key carries the unknown identifier and the signature is intact, so the same
        // message has to come from the key's parser.
        auto k = key_lines;
        k[1] = with_algorithm(k[1], std::string_view(algorithm, 2));
        expect_signature_error(verify(package, b64_file("prehashed.sig"), base::base64_encode(join_lines(k))),
                               "This signature algorithm is not supported by this implementation");
    }
    // Switching a prehashed signature to legacy keeps the form valid but breaks the cryptography.
    auto l = lines;
    // The 64 signature bytes were made over a hash of the package, but "Ed" has them checked
    // against the package itself.
    l[1] = with_algorithm(l[1], "Ed");
    expect_signature_error(verify(package, base::base64_encode(join_lines(l)), pubkey()),
                           "The signature verification failed");
}

TEST_F(Minisign, crlf_line_ends_verify)
{
    // Signature and key are both converted, and all their lines, so each line of either text has
    // to lose its CR.
    for (auto name : {"prehashed.sig", "legacy.sig"}) {
        auto result = verify(package, base::base64_encode(to_crlf(read_file(dir / name))),
                             base::base64_encode(to_crlf(pubkey_text)));
        EXPECT_TRUE(result) << name << ": " << result.error().message;
    }
    // Only one CR is removed.
    auto lines = split_lines(pubkey_text);
    // With the LF from join_lines the line ends in CR CR LF. One CR goes with the line end; the
    // other stays and is not base64.
    lines[1] += "\r\r";
    expect_signature_error(verify(package, b64_file("prehashed.sig"), base::base64_encode(join_lines(lines))),
                           "Invalid encoding in minisign data");
}

// Concerns the outer base64 layer, which tolerates no white space, not even a final newline. Its
// kind is Base64Error, while bad base64 inside the minisign text is a SignatureError.
TEST_F(Minisign, white_space_in_the_release_signature_is_a_base64_error)
{
    const std::string sig = b64_file("prehashed.sig");
    struct Case {
        std::string text;
        std::string message;
    };
    // The messages give the byte in decimal, 10 for LF and 32 for space, and its offset from 0. A
    // character inserted after the first 40 is thus at offset 40. Dropping the last character
    // leaves an incomplete group of four.
    const Case cases[] = {
        {sig.substr(0, 40) + "\n" + sig.substr(40), "Invalid symbol 10, offset 40."},
        {sig.substr(0, 40) + " " + sig.substr(40), "Invalid symbol 32, offset 40."},
        {sig + "\n", "Invalid symbol 10, offset " + std::to_string(sig.size()) + "."},
        {" " + sig, "Invalid symbol 32, offset 0."},
        {sig.substr(0, sig.size() - 1), "Invalid padding"},
    };
    for (const auto& c : cases) {
        auto result = verify(package, c.text, pubkey());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, UpdateErrorKind::Base64Error);
        EXPECT_EQ(result.error().message, c.message);
    }
}

TEST_F(Minisign, base64_of_bytes_that_are_not_utf8_is_an_encoding_error)
{
    // The bytes FF and FE never occur in UTF-8. The base64 around them is valid, so decoding gets
    // as far as the text check.
    const std::string not_text = base::base64_encode(std::string_view("untrusted \xFF\xFE comment\n"));
    auto result = verify(package, not_text, pubkey());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UpdateErrorKind::SignatureEncodingError);
    // The message repeats the base64 input and goes on with a detail, so only its beginning is
    // compared.
    EXPECT_TRUE(result.error().message.starts_with(
        "The signature " + not_text + " could not be decoded, please check if it is a valid base64 string. "))
        << result.error().message;

    // Counterpart: a two-byte UTF-8 character passes, so the check is for valid UTF-8 and not for
    // ASCII.
    auto decoded = update::decode_base64_text(base::base64_encode(std::string_view("caf\xC3\xA9")));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, "caf\xC3\xA9");
}

// In each case both inputs are bad in different ways, and the error must be the key's. This covers
// three stages of reading the key: its base64, its algorithm, and its text encoding.
TEST_F(Minisign, the_configured_key_is_checked_before_the_signature)
{
    const std::string non_utf8_sig = base::base64_encode(std::string_view("\xFF\xFF\xFF"));
    // The space in the key is at offset 3. Had the signature been read first, the kind would be
    // SignatureEncodingError.
    auto result = verify(package, non_utf8_sig, "not base64!");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UpdateErrorKind::Base64Error);
    EXPECT_EQ(result.error().message, "Invalid symbol 32, offset 3.");

    auto key_lines = split_lines(pubkey_text);
    key_lines[1] = with_algorithm(key_lines[1], "XX");
    expect_signature_error(verify(package, "also not base64", base::base64_encode(join_lines(key_lines))),
                           "This signature algorithm is not supported by this implementation");

    // The byte C0 is never valid in UTF-8. The signature here is not base64, so a Base64Error
    // would mean it had been read before the key.
    result = verify(package, "also not base64", base::base64_encode(std::string_view("\xC0")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UpdateErrorKind::SignatureEncodingError);
}

// Random and mutated texts must always come back as an error value. Mutations
// stay inside the signed lines (2 to 4) of the signature and line 2 of the key:
// the first line is an untrusted comment and changing it is allowed to verify.
TEST_F(Minisign, random_and_mutated_texts_never_verify_and_never_crash)
{
    // Fixed seed: each run tries the same texts, so a failure can be reproduced. Adding or moving
    // a call to rng changes all the texts after it.
    std::mt19937_64 rng(20240501);
    const std::string small_package = "tiny package";
    const std::string key = pubkey();

    auto random_bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (auto& c : s)
            c = static_cast<char>(rng());
        return s;
    };

    // Lengths run from 0 to 299. The same kind of bytes goes in as raw outer base64, as a
    // signature text and as a key text, to reach different stages.
    for (int i = 0; i < 3000; ++i) {
        const std::size_t n = rng() % 300;
        EXPECT_FALSE(verify(package, random_bytes(n), key));
        EXPECT_FALSE(verify(package, base::base64_encode(random_bytes(n)), key));
        EXPECT_FALSE(verify(package, b64_file("prehashed.sig"), base::base64_encode(random_bytes(n))));
        // Structured: the right lines with random base64 of a plausible length.
        std::string sig = "untrusted comment: x\n" + base::base64_encode(random_bytes(74 - rng() % 2)) +
                          "\ntrusted comment: " + random_bytes(rng() % 20) + "\n" +
                          base::base64_encode(random_bytes(64)) + "\n";
        // The signature line has 73 or 74 bytes. Only 74 is the right length, so about half of
        // these can get beyond that check.
        EXPECT_FALSE(verify(small_package, base::base64_encode(sig), key));
    }

    const std::string sig_text = read_file(dir / "prehashed.sig");
    const std::size_t sig_from = sig_text.find('\n') + 1;
    const std::size_t sig_to = sig_text.size() - 1;  // the last LF may become a CR and be dropped
    const std::size_t key_from = pubkey_text.find('\n') + 1;
    const std::size_t key_to = pubkey_text.size() - 1;
    for (int i = 0; i < 3000; ++i) {
        std::string sig = sig_text, pub = pubkey_text;
        const bool mutate_key = rng() % 4 == 0;
        // Refers to one of the two local copies, so a mutation never reaches pubkey_text or
        // sig_text and the other input stays valid.
        std::string& target = mutate_key ? pub : sig;
        const std::size_t from = mutate_key ? key_from : sig_from, to = mutate_key ? key_to : sig_to;
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < flips; ++f) {
            std::size_t at = from + rng() % (to - from);
            // The mask is 1 to 255, never 0, so a single flip always changes its byte. Two flips
            // at the same place can still undo each other, which the comparison below catches.
            target[at] = static_cast<char>(target[at] ^ static_cast<char>(1 + rng() % 255));
        }
        // An unchanged text is valid and would rightly verify, so it must not be counted as a
        // failure.
        if (target == (mutate_key ? pubkey_text : sig_text))
            continue;  // flips that cancelled out
        auto result = verify(package, base::base64_encode(sig), base::base64_encode(pub));
        EXPECT_FALSE(result) << "mutation verified: " << sig << pub;
    }
}

}  // namespace
