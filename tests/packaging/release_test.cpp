// tallyvox-release against a loopback HTTPS feed: the manifest it writes is
// what the shell's checker is offered for each package kind, the same version
// is not offered, a tampered package fails its signature, and the manifest
// command refuses what the shell would refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "base/base64.h"
#include "tallyvox/version.h"
#include "tests/packaging/release_packages.h"
#include "tests/packaging/support.h"
#include "tests/support/appimage_bytes.h"
#include "tests/support/minisign_key.h"
#include "tests/support/paths.h"
#include "tests/support/test_servers.h"
#include "update/blockmap.h"
#include "update/manifest.h"

namespace {

using namespace packaging_test;

// One kind of installation as the tests address it. `name` is both the value of --kind and the end
// of the platform key, as in linux-x86_64-deb; `file` is the package's name on disk, in its URL
// and in the trusted comment of its signature.
struct Kind {
    std::string name, file;
    PackageKind package_kind;
};
// The order counts: tests take kinds[0] as the AppImage, kinds[1] as the Debian package and
// kinds[2] as the RPM. The names must equal what package_file_name returns for 0.2.6, because
// SetUp lets make_package choose the name and then looks for the file under this one.
const std::vector<Kind> kinds = {
    {"appimage", "Tallyvox-0.2.6-x86_64.AppImage", PackageKind::AppImage},
    {"deb", "tallyvox_0.2.6_amd64.deb", PackageKind::Deb},
    {"rpm", "tallyvox-0.2.6-1.x86_64.rpm", PackageKind::Rpm},
};

// Replaces the whole content byte for byte, so it serves for packages as well as for text. It
// opens the path as it is, so the directory has to exist.
void write_text(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// A signed release of 0.2.6 and a server to offer it from. scratch_ holds the packages, their
// signatures and latest.json; key_ signs; server_ maps URL paths to those files. GoogleTest builds
// a new fixture for each test, so a test may overwrite packages, signatures and routes without
// disturbing another. The feed has no manifest until a test writes one, usually through
// write_manifest.
class ReleaseFeed : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Given to the tool as SSL_CERT_DIR, so that no certificate of the machine is found there
        // and the tests' own CA file is what counts.
        fs::create_directories(scratch_ / "empty-cert-dir");
        // latest.json does not exist yet. The route names the path, so what a test writes there
        // later is what the feed serves.
        nlohmann::json routes = {{"/updates/latest.json", {{"bodyFile", (scratch_ / "latest.json").string()}}}};
        for (const Kind& kind : kinds) {
            // Real packages of version 0.2.6, with different bytes per kind,
            // so that a mix-up of entries shows.
            make_package(kind.package_kind, "0.2.6", scratch_.path(), "package " + kind.name);
            // Bound as the release guide binds them, typed into minisign by hand.
            write_text(signature(kind), key_.signature_text(package(kind), test_support::SignatureMode::Prehashed,
                                                            "Tallyvox 0.2.6 " + kind.file));
            routes["/releases/" + kind.file] = {{"bodyFile", package(kind).string()}};
        }
        server_.set_routes(routes);
    }

    // Where make_package left the package in SetUp. The routes name the same path, so overwriting
    // this file changes what the server hands out.
    fs::path package(const Kind& kind) const { return scratch_ / kind.file; }
    // `text` in scratch_/`name`, signed; the signature file's path.
    fs::path signature_of(const std::string& name, const std::string& text) const
    {
        // The text has to be on disk first, since the signature is made over the file.
        write_text(scratch_ / name, text);
        write_text(scratch_ / (name + ".minisig"), key_.signature_text(scratch_ / name));
        return scratch_ / (name + ".minisig");
    }
    // A sparse file one byte past the package limit: nothing of it is written.
    fs::path huge_file() const
    {
        const fs::path file = scratch_ / "huge.deb";
        // The head is the start of a Debian package, so the length is what is wrong with the file.
        write_text(file, "!<arch>\ndebian-binary");
        // 1 << 30 is 1073741824, the limit the refusal names, and the file is 1073741825 bytes
        // long. Growing a file this way leaves a hole that reads as zeros.
        fs::resize_file(file, (std::uintmax_t{1} << 30) + 1);
        return file;
    }
    // The package's name with .minisig added, which is also where minisign looks by itself when it
    // verifies with -m alone.
    fs::path signature(const Kind& kind) const { return scratch_ / (kind.file + ".minisig"); }
    std::string feed() const { return server_.url("/updates/latest.json"); }

    // Within a minute: a write that followed a planted FIFO would wait for ever.
    Outcome release(std::vector<std::string> args) const
    {
        // `args` is a copy, so the program can be put in front. After that args[1] is the command,
        // which the message below names; callers must pass at least the command.
        args.insert(args.begin(), release_tool().string());
        // Both spellings of the proxy variable are set because HTTP clients differ in which one
        // they read; with them a proxy configured on the machine does not get the loopback
        // requests.
        Outcome outcome = run(args,
                              {
                                  {"SSL_CERT_FILE", test_support::certificates().ca.string()},
                                  {"SSL_CERT_DIR", (scratch_ / "empty-cert-dir").string()},
                                  {"NO_PROXY", "127.0.0.1"},
                                  {"no_proxy", "127.0.0.1"},
                              },
                              60s);
        // Not an ASSERT, which GoogleTest allows only in functions returning void. The outcome
        // goes back to the caller even after a timeout.
        EXPECT_FALSE(outcome.timed_out) << "tallyvox-release " << args[1] << " did not end";
        return outcome;
    }

    // manifest --version 0.2.6 with an entry per kind, each verified locally.
    Outcome write_manifest() const
    {
        // Writes to the path that the feed's route serves, so a successful run publishes the
        // release at once. The packages and signatures must still match here: without --no-verify
        // the command checks each pair and writes nothing when one fails.
        std::vector<std::string> args = {"manifest",
                                         "--version",
                                         "0.2.6",
                                         "--notes",
                                         "Faster start-up",
                                         "--date",
                                         "2026-12-20T12:00:00Z",
                                         "--pubkey",
                                         key_.public_key_file().string(),
                                         "--output",
                                         (scratch_ / "latest.json").string()};
        // --platform opens an entry and the options after it describe that entry, so the four
        // pairs stay together and in this order for each kind.
        for (const Kind& kind : kinds)
            args.insert(args.end(),
                        {"--platform", "linux-x86_64-" + kind.name, "--url", server_.url("/releases/" + kind.file),
                         "--signature", signature(kind).string(), "--package", package(kind).string()});
        return release(args);
    }

    // Asks the feed as an installed shell of `kind` at version `current` would. Without `download`
    // only the offer is judged; with it the package is fetched and its signature checked too. The
    // key goes in as base64 text here and as a file in write_manifest, so both forms of --pubkey
    // are used.
    Outcome check(const std::string& kind, const std::string& current, bool download) const
    {
        std::vector<std::string> args = {"check",  "--endpoint", feed(),
                                         "--kind", kind,         "--current-version",
                                         current,  "--pubkey",   key_.pubkey_base64()};
        if (download)
            args.push_back("--download");
        return release(args);
    }

    // Members are destroyed in reverse order, so the server goes before the directory whose files
    // it serves.
    TempDir scratch_;
    test_support::MinisignKey key_;
    test_support::TestServer server_;
};

// Goes the whole way for each kind: manifest written, feed read, own entry chosen, package
// downloaded and verified. The differing bytes per package make a wrong URL or signature in an
// entry fail the verification.
TEST_F(ReleaseFeed, an_installed_0_2_5_of_each_kind_is_offered_its_own_package_and_it_verifies)
{
    Outcome written = write_manifest();
    ASSERT_EQ(written.status, 0) << written.err;
    auto manifest = nlohmann::json::parse(std::ifstream(scratch_ / "latest.json"));
    // The manifest is read as plain JSON first, so its fields are checked without relying on the
    // tool's own reader.
    EXPECT_EQ(manifest.at("version"), "0.2.6");
    EXPECT_EQ(manifest.at("pub_date"), "2026-12-20T12:00:00Z");
    EXPECT_EQ(manifest.at("notes"), "Faster start-up");
    // The .minisig text, as the shell decodes it.
    EXPECT_EQ(manifest.at("platforms").at("linux-x86_64-deb").at("signature"),
              base::base64_encode(test_support::read_existing_file(signature(kinds[1]))));

    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        Outcome checked = check(kind.name, "0.2.5", true);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("update offered: 0.2.6 (installed 0.2.5)"), std::string::npos) << checked.out;
        // The newline ends the match, so the longer key of the kind itself is required and the
        // generic linux-x86_64 does not pass for it.
        EXPECT_NE(checked.out.find("platform: linux-x86_64-" + kind.name + "\n"), std::string::npos) << checked.out;
        EXPECT_NE(checked.out.find(server_.url("/releases/" + kind.file)), std::string::npos) << checked.out;
        EXPECT_NE(checked.out.find("the signature verifies"), std::string::npos) << checked.out;
    }
}

// The installed version equals the one in the feed. That is no failure: the tool exits 1 and says
// so on its standard output, where 2 would mean that the check itself went wrong.
TEST_F(ReleaseFeed, the_same_version_is_not_offered)
{
    ASSERT_EQ(write_manifest().status, 0);
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        Outcome checked = check(kind.name, "0.2.6", false);
        EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("no update offered"), std::string::npos) << checked.out;
    }
}

TEST_F(ReleaseFeed, a_package_tampered_with_after_signing_is_a_signature_failure)
{
    ASSERT_EQ(write_manifest().status, 0);
    // Has to come after write_manifest, which verifies the package and would refuse this one. The
    // manifest keeps the signature of the old bytes while the server now sends new ones.
    write_text(package(kinds[1]), "package deb, but not the one that was signed");
    // The control: without a download the offer still stands, so the failure below comes from the
    // package's bytes and not from the feed.
    Outcome offered_only = check("deb", "0.2.5", false);
    EXPECT_EQ(offered_only.status, 0) << offered_only.out;
    Outcome checked = check("deb", "0.2.5", true);
    EXPECT_EQ(checked.status, 2) << checked.out << checked.err;
    EXPECT_NE(checked.err.find("download failed: SignatureError: The signature verification failed"), std::string::npos)
        << checked.err;
}

TEST_F(ReleaseFeed, a_feed_without_the_kinds_entry_is_reported_with_the_error_kind)
{
    // The feed gets a single entry, for Debian. The short key `deb` is written out as
    // linux-x86_64-deb.
    Outcome written = release({"manifest", "--version", "0.2.6", "--output", (scratch_ / "latest.json").string(),
                               "--pubkey", key_.public_key_file().string(), "--platform", "deb", "--url",
                               server_.url("/releases/" + kinds[1].file), "--signature", signature(kinds[1]).string(),
                               "--package", package(kinds[1]).string()});
    ASSERT_EQ(written.status, 0) << written.err;
    Outcome checked = check("rpm", "0.2.5", false);
    EXPECT_EQ(checked.status, 2);
    // Both keys that an RPM installation tries are named, its own first and then the generic one.
    EXPECT_NE(checked.err.find("check failed: NoMatchingPlatform: None of the fallback platforms "
                               "`[\"linux-x86_64-rpm\", \"linux-x86_64\"]`"),
              std::string::npos)
        << checked.err;
}

// Each row runs the manifest command with one thing wrong and expects its own message, so that a
// refusal for another reason does not pass the test.
TEST_F(ReleaseFeed, the_manifest_command_refuses_what_the_shell_would_refuse)
{
    // A second key pair, whose public half cannot match the signatures that SetUp made with key_.
    test_support::MinisignKey other_key;
    // A Debian package of the release's version, which is checked first, but
    // not what was signed.
    make_package(PackageKind::Deb, "0.2.6", scratch_.path(), "not what was signed", "tampered.deb");
    const Kind& deb = kinds[1];
    const std::string url = server_.url("/releases/" + deb.file);
    // `args` goes between the command name and --output; `message` is a part of the expected line
    // on standard error.
    struct Row {
        std::string why;
        std::vector<std::string> args;
        std::string message;
    };
    // Rows about the form of the input use --no-verify and so need no package. Rows about keys and
    // package forms verify for real, and in those about forms the signature is good, so the form
    // decides. The lengths sit one past the limits: "1.0.0-" and 251 letters make 257 bytes
    // against 256, and the notes are 65537 bytes against 65536. /dev/zero has no end, so the
    // reader must stop at its limit; reading on would run into the time limit of release().
    const std::vector<Row> rows = {
        {"a version that is not major.minor.patch",
         {"--no-verify", "--version", "0.2", "--platform", "deb", "--url", url, "--signature", signature(deb).string()},
         "version `0.2` does not parse"},
        {"an upper-case V, which the shell does not strip",
         {"--no-verify", "--version", "V0.2.6", "--platform", "deb", "--url", url, "--signature",
          signature(deb).string()},
         "version `V0.2.6` does not parse"},
        {"a URL that does not parse",
         {"--no-verify", "--version", "0.2.6", "--platform", "deb", "--url", "https://exa mple.com/x.deb",
          "--signature", signature(deb).string()},
         "the URL of linux-x86_64-deb does not parse"},
        {"a date without a time",
         {"--no-verify", "--version", "0.2.6", "--date", "2026-12-20", "--platform", "deb", "--url", url, "--signature",
          signature(deb).string()},
         "is not an RFC 3339 date-time"},
        {"a signature by another key",
         {"--version", "0.2.6", "--pubkey", other_key.pubkey_base64(), "--platform", "deb", "--url", url, "--signature",
          signature(deb).string(), "--package", package(deb).string()},
         "The signature was created with a different key than the one provided"},
        {"a package that is not the signed one",
         {"--version", "0.2.6", "--pubkey", key_.public_key_file().string(), "--platform", "deb", "--url", url,
          "--signature", signature(deb).string(), "--package", (scratch_ / "tampered.deb").string()},
         "The signature verification failed"},
        {"a file that is not a signature",
         {"--no-verify", "--version", "0.2.6", "--platform", "deb", "--url", url, "--signature", package(deb).string()},
         "is not a minisign signature"},
        {"a block map URL that does not parse",
         {"--no-verify", "--version", "0.2.6", "--platform", "deb", "--url", url, "--signature",
          signature(deb).string(), "--blockmap-url", "https://exa mple.com/x.blockmap"},
         "the block map URL of linux-x86_64-deb does not parse"},
        {"a block map over plain http",
         {"--no-verify", "--version", "0.2.6", "--platform", "deb", "--url", url, "--signature",
          signature(deb).string(), "--blockmap-url", "http://example.com/x.blockmap"},
         "the block map URL of linux-x86_64-deb must be https: http://example.com/x.blockmap"},
        {"a package over plain http",
         {"--no-verify", "--version", "0.2.6", "--platform", "deb", "--url", "http://example.com/x.deb", "--signature",
          signature(deb).string()},
         "the URL of linux-x86_64-deb must be https: http://example.com/x.deb"},
        {"the option that once let plain http through",
         {"--no-verify", "--version", "0.2.6", "--allow-http", "--platform", "deb", "--url", "http://example.com/x.deb",
          "--signature", signature(deb).string()},
         "--allow-http is no longer accepted: shells fetch packages over https only"},
        {"a Debian package under the AppImage key",
         {"--version", "0.2.6", "--pubkey", key_.public_key_file().string(), "--platform", "appimage", "--url", url,
          "--signature", signature(deb).string(), "--package", package(deb).string()},
         "the package of linux-x86_64-appimage (" + package(deb).string() +
             ") is not an AppImage or a gzip tar holding one"},
        {"an AppImage under the Debian key",
         {"--version", "0.2.6", "--pubkey", key_.public_key_file().string(), "--platform", "deb", "--url", url,
          "--signature", signature(kinds[0]).string(), "--package", package(kinds[0]).string()},
         "is not a Debian package"},
        {"a Debian package under the RPM key",
         {"--version", "0.2.6", "--pubkey", key_.public_key_file().string(), "--platform", "rpm", "--url", url,
          "--signature", signature(deb).string(), "--package", package(deb).string()},
         "is not an RPM package"},
        {"a signed file of no package form under the generic key",
         {"--version", "0.2.6", "--pubkey", key_.public_key_file().string(), "--platform", "linux-x86_64", "--url", url,
          "--signature", signature_of("plain.txt", "just text").string(), "--package",
          (scratch_ / "plain.txt").string()},
         "is not an AppImage, a gzip tar holding one, a Debian or an RPM package"},
        {"a version longer than the shell reads",
         {"--no-verify", "--version", "1.0.0-" + std::string(251, 'a'), "--platform", "deb", "--url", url,
          "--signature", signature(deb).string()},
         "the version is longer than 256 bytes"},
        {"notes longer than the shell reads",
         {"--no-verify", "--version", "0.2.6", "--notes", std::string(65537, 'n'), "--platform", "deb", "--url", url,
          "--signature", signature(deb).string()},
         "the release notes are longer than 65536 bytes"},
        {"a notes file that never ends",
         {"--no-verify", "--version", "0.2.6", "--notes-file", "/dev/zero", "--platform", "deb", "--url", url,
          "--signature", signature(deb).string()},
         "cannot read /dev/zero: it is longer than 65536 bytes"},
        {"a package file larger than any package the shell takes",
         {"--version", "0.2.6", "--pubkey", key_.public_key_file().string(), "--platform", "deb", "--url", url,
          "--signature", signature(deb).string(), "--package", huge_file().string()},
         "it is longer than 1073741824 bytes"},
        {"a signature file that never ends",
         {"--no-verify", "--version", "0.2.6", "--platform", "deb", "--url", url, "--signature", "/dev/zero"},
         "cannot read /dev/zero: it is longer than 65536 bytes"},
        {"a block map URL before any platform",
         {"--no-verify", "--version", "0.2.6", "--blockmap-url", "https://example.com/x.blockmap", "--platform", "deb",
          "--url", url, "--signature", signature(deb).string()},
         "--blockmap-url must follow the --platform it belongs to"},
        {"an unknown platform key",
         {"--no-verify", "--version", "0.2.6", "--platform", "linux-aarch64-deb", "--url", url, "--signature",
          signature(deb).string()},
         "unknown platform `linux-aarch64-deb`"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        std::vector<std::string> args = {"manifest"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.insert(args.end(), {"--output", (scratch_ / "refused.json").string()});
        Outcome refused = release(args);
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find(row.message), std::string::npos) << refused.err;
        // One newline means one line: the reason is given once, without a usage text or a second
        // error after it.
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << "one line: " << refused.err;
        // The path is shared by all rows and not cleaned between them, which works because none of
        // them may create it.
        EXPECT_FALSE(fs::exists(scratch_ / "refused.json"));
    }
}

// The counterpart of the refusals above: the same checks of form must let through what fits. A
// package is judged by its content, which the two archives below show, as they differ only in what
// the member holds.
TEST_F(ReleaseFeed, a_package_whose_form_fits_its_key_is_taken)
{
    // An AppImage in a gzip tar under the AppImage key; each kind under the
    // generic key, which every kind of installation falls back to.
    const Kind& appimage = kinds[0];
    // With -C the archive holds the bare file name, without the directories of the scratch path.
    ASSERT_EQ(
        run({"tar", "czf", (scratch_ / "app.tar.gz").string(), "-C", scratch_.path().string(), appimage.file}).status,
        0);
    // The manifest command is run with verification below, so the archive needs a signature of its
    // own whose comment names the version and the archive.
    write_text(scratch_ / "app.tar.gz.minisig",
               key_.signature_text(scratch_ / "app.tar.gz", test_support::SignatureMode::Prehashed,
                                   "Tallyvox 0.2.6 app.tar.gz"));
    // The same archive with a text in place of the AppImage.
    fs::create_directories(scratch_ / "fake");
    // Same member name as in the archive above, so a look at the name alone would take it for an
    // AppImage.
    write_text(scratch_ / "fake" / appimage.file, "#!/bin/sh\n");
    ASSERT_EQ(
        run({"tar", "czf", (scratch_ / "fake.tar.gz").string(), "-C", (scratch_ / "fake").string(), appimage.file})
            .status,
        0);
    // The signature is valid and bound to 0.2.6, so the refusal can only come from what is inside
    // the archive.
    write_text(scratch_ / "fake.tar.gz.minisig",
               key_.signature_text(scratch_ / "fake.tar.gz", test_support::SignatureMode::Prehashed,
                                   "Tallyvox 0.2.6 fake.tar.gz"));

    // Without --output the manifest goes to standard output, so nothing is left behind between
    // calls. The signature is expected beside `file`, with .minisig added.
    auto manifest = [&](const std::string& platform, const fs::path& file) {
        return release({"manifest", "--version", "0.2.6", "--pubkey", key_.public_key_file().string(), "--platform",
                        platform, "--url", "https://example.com/" + file.filename().string(), "--signature",
                        file.string() + ".minisig", "--package", file.string()});
    };
    Outcome archived = manifest("appimage", scratch_ / "app.tar.gz");
    EXPECT_EQ(archived.status, 0) << archived.err;
    for (const Kind& kind : kinds) {
        Outcome generic = manifest("linux-x86_64", package(kind));
        EXPECT_EQ(generic.status, 0) << kind.name << ": " << generic.err;
    }
    Outcome fake = manifest("appimage", scratch_ / "fake.tar.gz");
    EXPECT_NE(fake.status, 0);
    EXPECT_NE(fake.err.find("is not an AppImage or a gzip tar holding one"), std::string::npos) << fake.err;
}

// Follows a block map from the blockmap command through the manifest to its use in a download.
// Only the AppImage gets one; the other entries must stay without the field, both in the raw JSON
// and as the shell's manifest reader sees them.
TEST_F(ReleaseFeed, a_block_map_is_written_for_a_package_and_named_in_its_platform_entry_only)
{
    const Kind& appimage = kinds[0];
    const fs::path map_file = scratch_ / (appimage.file + ".blockmap");
    Outcome mapped = release({"blockmap", "--package", package(appimage).string(), "--output", map_file.string()});
    ASSERT_EQ(mapped.status, 0) << mapped.err;
    const std::string map_text = test_support::read_existing_file(map_file);
    // Decoded with the update code's own decoder. The span only points into map_text, which has to
    // stay alive and unchanged during the call.
    auto map =
        update::decode_blockmap(std::span(reinterpret_cast<const std::uint8_t*>(map_text.data()), map_text.size()));
    ASSERT_TRUE(map) << map.error();
    // The map describes the package as a whole, so a map made from other or truncated input shows
    // in its length.
    EXPECT_EQ(map->package_length, fs::file_size(package(appimage)));
    // The tool writes under a temporary name beside the output first; after a success nothing may
    // remain there.
    EXPECT_FALSE(fs::exists(scratch_ / (appimage.file + ".blockmap.partial")));

    const std::string map_url = server_.url("/releases/" + appimage.file + ".blockmap");
    std::vector<std::string> args = {"manifest",
                                     "--version",
                                     "0.2.6",
                                     "--pubkey",
                                     key_.public_key_file().string(),
                                     "--output",
                                     (scratch_ / "latest.json").string()};
    for (const Kind& kind : kinds) {
        args.insert(args.end(), {"--platform", kind.name, "--url", server_.url("/releases/" + kind.file), "--signature",
                                 signature(kind).string(), "--package", package(kind).string()});
        // Compares addresses. It works because `appimage` is a reference to kinds[0] and the loop
        // variable is a reference too; a copy in either place would make it false for every kind.
        // --blockmap-url must come after the --platform it belongs to, hence inside the loop.
        if (&kind == &appimage)
            args.insert(args.end(), {"--blockmap-url", map_url});
    }
    Outcome written = release(args);
    ASSERT_EQ(written.status, 0) << written.err;
    auto json = nlohmann::json::parse(std::ifstream(scratch_ / "latest.json"));
    // The map's URL is written into the entry unchanged.
    EXPECT_EQ(json.at("platforms").at("linux-x86_64-appimage").at("blockmap"), map_url);
    EXPECT_FALSE(json.at("platforms").at("linux-x86_64-deb").contains("blockmap"));
    auto manifest = update::read_release_manifest(json);
    ASSERT_TRUE(manifest) << manifest.error();
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(manifest->platforms->at("linux-x86_64-appimage").blockmap);
    EXPECT_EQ(manifest->platforms->at("linux-x86_64-appimage").blockmap->href(), map_url);
    EXPECT_FALSE(manifest->platforms->at("linux-x86_64-rpm").blockmap);

    // The shells that check this feed are offered the same update as before.
    Outcome checked = check("appimage", "0.2.5", true);
    // A manifest that names a block map still leads to a normal download when no installed file is
    // given.
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("  blockmap: " + map_url + "\n"), std::string::npos) << checked.out;

    // And the chunk path as an installed AppImage takes it: from a copy of
    // the package with one byte changed, with a server that answers Range
    // requests, and then with one that does not.
    std::string installed = test_support::read_existing_file(package(appimage));
    // Flips the lowest bit of the last byte. The length stays the same and only the chunk holding
    // that byte differs, which is why "1 fetched" is expected below.
    installed.back() ^= 1;
    write_text(scratch_ / "installed.AppImage", installed);
    const std::string package_route = "/releases/" + appimage.file;
    // --installed names the old file whose chunks are reused; it is accepted only together with
    // --download.
    const std::vector<std::string> installed_args = {
        "check",      "--endpoint",  feed(),
        "--kind",     "appimage",    "--current-version",
        "0.2.5",      "--pubkey",    key_.pubkey_base64(),
        "--download", "--installed", (scratch_ / "installed.AppImage").string()};
    // The same command runs twice, and only the server's answer to Range requests differs between
    // the rounds.
    for (bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "ranges answered" : "ranges ignored");
        // Built anew for each round, now with the block map, which the routes of SetUp do not
        // serve.
        nlohmann::json routes = {{"/updates/latest.json", {{"bodyFile", (scratch_ / "latest.json").string()}}},
                                 {package_route + ".blockmap", {{"bodyFile", map_file.string()}}}};
        for (const Kind& kind : kinds)
            routes["/releases/" + kind.file] = {{"bodyFile", package(kind).string()}};
        // Added to the AppImage's route after the loop has assigned it; set earlier, the
        // assignment would drop it.
        routes[package_route]["ranges"] = ranges;
        server_.set_routes(routes);
        Outcome assembled = release(installed_args);
        // With ranges the package is put together from the installed copy and one fetched chunk,
        // and the signature is checked over the result.
        if (ranges) {
            EXPECT_EQ(assembled.status, 0) << assembled.out << assembled.err;
            EXPECT_NE(assembled.out.find("chunks from " + (scratch_ / "installed.AppImage").string() + ", 1 fetched"),
                      std::string::npos)
                << assembled.out;
            EXPECT_NE(assembled.out.find("the signature verifies"), std::string::npos) << assembled.out;
        } else {
            // A 200 answer carries the whole file instead of the range asked for. The tool reports
            // the failed chunk path, then fetches the package whole and verifies it, and still
            // exits 2, so a script can tell that block map updates do not work from this server
            // although the package itself is good.
            EXPECT_EQ(assembled.status, 2) << assembled.out << assembled.err;
            EXPECT_NE(assembled.out.find("chunk path failed: the server answered 200 OK instead of 206"),
                      std::string::npos)
                << assembled.out;
            EXPECT_NE(assembled.err.find("bytes whole; the signature verifies"), std::string::npos) << assembled.err;
        }
    }
}

// Covers missing options, unreadable input and empty input, for the package and for the previous
// release given with --delta-from. The exit status is only required not to be 0; the message tells
// the cases apart.
TEST_F(ReleaseFeed, the_blockmap_command_refuses_a_missing_or_empty_package)
{
    write_text(scratch_ / "empty.AppImage", "");
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    // In the --delta-from rows the package itself is good, so the message can only be about the
    // previous release. The last row passes a Debian package, which exists and is not empty and so
    // gets past the two checks before it.
    const std::vector<Row> rows = {
        {{"--output", (scratch_ / "x.blockmap").string()}, "--package is required"},
        {{"--package", package(kinds[0]).string()}, "--output is required"},
        {{"--package", (scratch_ / "absent.AppImage").string(), "--output", (scratch_ / "x.blockmap").string()},
         "cannot read"},
        {{"--package", (scratch_ / "empty.AppImage").string(), "--output", (scratch_ / "x.blockmap").string()},
         "is empty"},
        {{"--package", package(kinds[0]).string(), "--output", (scratch_ / "x.blockmap").string(), "--delta-from",
          (scratch_ / "absent.AppImage").string()},
         "cannot read"},
        {{"--package", package(kinds[0]).string(), "--output", (scratch_ / "x.blockmap").string(), "--delta-from",
          (scratch_ / "empty.AppImage").string()},
         "is empty"},
        // The previous release must be an AppImage whose files can be read.
        {{"--package", package(kinds[0]).string(), "--output", (scratch_ / "x.blockmap").string(), "--delta-from",
          package(kinds[1]).string()},
         "cannot make the file deltas"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"blockmap"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Outcome refused = release(args);
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find(row.message), std::string::npos) << refused.err;
        // Also holds for the --delta-from rows: the map of the good package is not written when
        // the deltas cannot be made.
        EXPECT_FALSE(fs::exists(scratch_ / "x.blockmap"));
    }
}

// A signature is bound when its trusted comment reads `Tallyvox VERSION FILE`. --allow-unbound
// waives a comment of another form only; a comment that names another version or another kind's
// file is refused with or without it.
TEST_F(ReleaseFeed, the_manifest_command_refuses_signatures_not_bound_to_its_version_unless_allowed_unbound)
{
    const Kind& appimage = kinds[0];
    const Kind& deb = kinds[1];
    // `name` is only the name of the signature file, so several signatures of one package can lie
    // side by side, differing in their trusted comment. They are made in minisign's legacy mode,
    // while SetUp uses the prehashed one.
    auto signed_as = [&](const Kind& kind, const std::string& name, const std::string& comment) {
        const fs::path file = scratch_ / (name + ".minisig");
        write_text(file, key_.signature_text(package(kind), test_support::SignatureMode::Legacy, comment));
        return file.string();
    };
    const std::string unbound = signed_as(deb, "unbound", "");  // minisign's own "timestamp:... file:..."
    const std::string handmade = signed_as(deb, "handmade", "release 0.2.6 for Debian");
    const std::string older = signed_as(deb, "older", "Tallyvox 0.2.5 tallyvox_0.2.5_amd64.deb");
    // SemVer ignores build metadata when it orders versions, but the binding compares it:
    // 0.2.6+rebuild.1 is not 0.2.6.
    const std::string metadata = signed_as(deb, "metadata", "Tallyvox 0.2.6+rebuild.1 tallyvox_0.2.6_amd64.deb");
    // A leading lower-case v is accepted in the comment and the rest must equal the version.
    const std::string with_v = signed_as(deb, "with-v", "Tallyvox v0.2.6 tallyvox_0.2.6_amd64.deb");
    const std::string rpm_name = signed_as(deb, "rpm-name", "Tallyvox 0.2.6 tallyvox-0.2.6-1.x86_64.rpm");
    const std::string any_name = signed_as(appimage, "any-name", "Tallyvox 0.2.6 tallyvox-0.2.6-x86_64.tar.xz");
    // `message` decides which way a row goes: with a text the command must refuse and say it,
    // without one the manifest must be written.
    struct Row {
        std::string why;
        std::string platform;
        std::string signature;
        bool allow_unbound;
        std::optional<std::string> message;  // none: written
    };
    // The rows come in pairs where the option matters: the same signature is refused without it
    // and taken with it. Rows that are refused although the option is given show where it has no
    // say. The file's name is judged under a key that belongs to one kind, not under the generic
    // one.
    const std::vector<Row> rows = {
        {"minisign's default comment", "deb", unbound, false,
         "the signature of linux-x86_64-deb (" + unbound + ") is not bound to a version"},
        {"minisign's default comment, allowed", "deb", unbound, true, std::nullopt},
        {"a comment of another form", "deb", handmade, false,
         "is not bound to a version: its trusted comment is "
         "`release 0.2.6 for Debian`, not `Tallyvox 0.2.6 FILE`"},
        {"a comment of another form, allowed", "deb", handmade, true, std::nullopt},
        {"bound to an older version", "deb", older, false, "is bound to version 0.2.5, not 0.2.6"},
        {"bound to an older version, never allowed", "deb", older, true, "is bound to version 0.2.5, not 0.2.6"},
        {"build metadata that differs", "deb", metadata, true, "is bound to version 0.2.6+rebuild.1, not 0.2.6"},
        {"a leading v", "deb", with_v, false, std::nullopt},
        {"an RPM's name under the Debian key", "deb", rpm_name, true,
         "is bound to tallyvox-0.2.6-1.x86_64.rpm, which a Debian installation refuses"},
        // Every kind falls back to it, and it takes any form, as the form check does.
        {"an RPM's name under the key every kind reads", "linux-x86_64", rpm_name, false, std::nullopt},
        {"a name the shell does not judge", "linux-x86_64", any_name, false, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const fs::path output = scratch_ / "bound.json";
        // Not verified: the signatures are of one package under several
        // names, and only their comments are judged here.
        std::vector<std::string> args = {
            "manifest",      "--no-verify", "--version",  "0.2.6", "--output",
            output.string(), "--platform",  row.platform, "--url", server_.url("/releases/x"),
            "--signature",   row.signature};
        // Goes at the end, after the platform entry: it applies to the command and not to one
        // entry.
        if (row.allow_unbound)
            args.push_back("--allow-unbound");
        Outcome written = release(args);
        if (!row.message) {
            EXPECT_EQ(written.status, 0) << written.err;
            EXPECT_TRUE(fs::exists(output));
        } else {
            // Exactly 1, where a usage error such as a missing --pubkey gives 2.
            EXPECT_EQ(written.status, 1);
            EXPECT_NE(written.err.find(*row.message), std::string::npos) << written.err;
            EXPECT_EQ(std::count(written.err.begin(), written.err.end(), '\n'), 1) << "one line: " << written.err;
            EXPECT_FALSE(fs::exists(output));
        }
        // The rows share the output path. A manifest left by an accepted row would make the check
        // for absence fail in a later refused one. Removing a file that is not there is no error.
        fs::remove(output);
    }
}

// SetUp signs through the key helper; here the tool's own sign command makes the signatures, which
// then have to satisfy the manifest command and the check just the same.
TEST_F(ReleaseFeed, a_release_signed_with_the_sign_command_passes_the_manifest_and_the_check)
{
    // The key is minisign's, without a password; the signatures are the tool's own.
    std::vector<std::string> sign = {"sign",  "--secret-key", key_.secret_key_file().string(), "--version",
                                     "0.2.6", "--pubkey",     key_.public_key_file().string()};
    // One run signs several packages, with --package repeated for each.
    for (const Kind& kind : kinds)
        sign.insert(sign.end(), {"--package", package(kind).string()});
    Outcome signed_ = release(sign);
    ASSERT_EQ(signed_.status, 0) << signed_.out << signed_.err;
    // Position 0 is asserted because the comment opens the file. It also shows that sign replaced
    // the signatures that SetUp had put at these paths.
    for (const Kind& kind : kinds)
        EXPECT_EQ(test_support::read_existing_file(signature(kind))
                      .find("untrusted comment: signature from tallyvox-release"),
                  0u);

    // Verifies the new signatures, since write_manifest reads them from the same paths.
    Outcome written = write_manifest();
    ASSERT_EQ(written.status, 0) << written.err;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        Outcome checked = check(kind.name, "0.2.5", true);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("the signature verifies"), std::string::npos) << checked.out;
    }
}

// Tells two failures apart: a signature that does not fit the bytes is a SignatureError, one that
// fits but names a package of another kind is a SignatureBindingError.
TEST_F(ReleaseFeed, the_check_reports_a_package_bound_to_another_kind_as_the_shell_would_refuse_it)
{
    ASSERT_EQ(write_manifest().status, 0);
    // The .deb's entry now serves the RPM with its own signature, which the
    // manifest command would have refused; a feed edited by hand can do it.
    auto manifest = nlohmann::json::parse(std::ifstream(scratch_ / "latest.json"));
    // Bytes and signature are both taken from the RPM, so the signature itself verifies and only
    // the file name in its trusted comment gives the mismatch away.
    write_text(package(kinds[1]), test_support::read_existing_file(package(kinds[2])));
    manifest["platforms"]["linux-x86_64-deb"]["signature"] = manifest["platforms"]["linux-x86_64-rpm"]["signature"];
    // Written over the manifest that the feed serves, after write_manifest has made the good one
    // that this edit starts from.
    write_text(scratch_ / "latest.json", manifest.dump());
    Outcome checked = check("deb", "0.2.5", true);
    EXPECT_EQ(checked.status, 2) << checked.out << checked.err;
    EXPECT_NE(checked.err.find("download failed: SignatureBindingError: the signed package "
                               "tallyvox-0.2.6-1.x86_64.rpm is not for this installation"),
              std::string::npos)
        << checked.err;
}

TEST_F(ReleaseFeed, a_stalled_feed_ends_the_check_after_the_timeout)
{
    // The server takes the request and does not answer, so only the tool's own --timeout can end
    // the wait.
    server_.set_routes({{"/updates/latest.json", {{"hang", true}}}});
    const auto started = std::chrono::steady_clock::now();
    Outcome checked = release({"check", "--endpoint", feed(), "--kind", "appimage", "--timeout", "1"});
    // The limit is one second; 20 leave room for a slow machine and still lie well under the 60
    // after which release() would stop the tool itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(checked.status, 2);
    EXPECT_NE(checked.err.find("check failed: HttpClientError: "), std::string::npos) << checked.err;
}

// A package whose own version is not the release's: named, signed and
// published as 0.2.6, it is 0.2.5 inside. Each command refuses it in one line
// and writes nothing; the check refuses it after downloading it.
TEST_F(ReleaseFeed, a_package_of_another_version_than_the_release_is_refused_by_every_command)
{
    // Holds a copy of the Kind, while the expected text is written out because each format names
    // its own source of the version.
    struct Row {
        Kind kind;
        std::string found;  // how the refusal names the package's own version
    };
    const std::vector<Row> rows = {
        {kinds[0], "is an AppImage of version 0.2.5 (its usr/bin/tallyvox), not 0.2.6"},
        {kinds[1], "is a Debian package of version 0.2.5 (its control field Version), not 0.2.6"},
        {kinds[2], "is an RPM package of version 0.2.5 (its header's Version), not 0.2.6"},
    };
    // Takes any non-zero status, as the commands differ in it: the check exits 2 where others exit
    // 1.
    auto expect_one_line = [](const Outcome& refused, const std::string& message) {
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find(message), std::string::npos) << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << "one line: " << refused.err;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind.name);
        // A directory of its own for each row, because publish takes every package it finds in the
        // folder and must find only this one.
        const TempDir dir;
        // The version inside is 0.2.5; the name is the one a 0.2.6 package would have.
        const fs::path file = make_package(row.kind.package_kind, "0.2.5", dir.path(), "old", row.kind.file);
        // Properly signed and bound to 0.2.6, so neither the signature nor its comment gives a
        // reason to refuse: only the version inside does.
        write_text(file.string() + ".minisig", key_.signature_text(file, test_support::SignatureMode::Prehashed,
                                                                   "Tallyvox 0.2.6 " + row.kind.file));
        // Kept for two uses: to show that sign left the file alone, and to put it back for the
        // feed at the end of the row.
        const std::string before = test_support::read_existing_file(file.string() + ".minisig");

        expect_one_line(release({"sign", "--secret-key", key_.secret_key_file().string(), "--version", "0.2.6",
                                 "--package", file.string()}),
                        file.string() + " " + row.found);
        EXPECT_EQ(test_support::read_existing_file(file.string() + ".minisig"), before) << "sign wrote its signature";

        // Given the package to verify, the command also reads its version and finds the mismatch.
        expect_one_line(release({"manifest", "--version", "0.2.6", "--pubkey", key_.public_key_file().string(),
                                 "--output", (dir / "latest.json").string(), "--platform", row.kind.name, "--url",
                                 server_.url("/releases/" + row.kind.file), "--signature", file.string() + ".minisig",
                                 "--package", file.string()}),
                        row.found);
        EXPECT_FALSE(fs::exists(dir / "latest.json"));

        // publish makes the signatures itself, so it gets the folder as a build would leave it.
        fs::remove(file.string() + ".minisig");
        expect_one_line(release({"publish", "--version", "0.2.6", "--packages", dir.path().string(), "--secret-key",
                                 key_.secret_key_file().string(), "--pubkey", key_.public_key_file().string(),
                                 "--base-url", "https://example.com/releases", "--output", (dir / "out").string()}),
                        row.found);
        EXPECT_FALSE(fs::exists(dir / "out"));

        // A feed that offers it anyway, as a manifest written by hand can.
        write_text(file.string() + ".minisig", before);
        // The feed's package route now points at the mislabelled file instead of the one made in
        // SetUp.
        server_.set_routes({{"/updates/latest.json", {{"bodyFile", (scratch_ / "latest.json").string()}}},
                            {"/releases/" + row.kind.file, {{"bodyFile", file.string()}}}});
        // With --no-verify and no --package the command does not get to see the package, which is
        // how such a manifest can come about.
        ASSERT_EQ(release({"manifest", "--no-verify", "--version", "0.2.6", "--output",
                           (scratch_ / "latest.json").string(), "--platform", row.kind.name, "--url",
                           server_.url("/releases/" + row.kind.file), "--signature", file.string() + ".minisig"})
                      .status,
                  0);
        // The signature verifies and is bound to the offered version, so this refusal rests on the
        // version read out of the downloaded package.
        Outcome checked = check(row.kind.name, "0.2.5", true);
        EXPECT_EQ(checked.status, 2) << checked.out << checked.err;
        expect_one_line(checked, "download failed: the package " + row.found);
    }
}

// A package whose own version cannot be read is not signed either: which
// version it would install is unknown.
TEST_F(ReleaseFeed, a_package_whose_version_cannot_be_read_is_refused)
{
    const TempDir dir;
    // Of AppImage form as far as its head goes, but its SquashFS image is only
    // a superblock whose tables point nowhere.
    const std::string filler(4096, 'f');
    // `filler` has to outlive the call, since the span only points into it.
    test_support::write_file(
        dir / "bare.AppImage",
        test_support::appimage_bytes(std::span(reinterpret_cast<const std::uint8_t*>(filler.data()), filler.size())));
    // A real image whose shell carries no stamp (an older build, or another program).
    test_support::write_file(dir / "unstamped", "#!/bin/sh\n");
    // make_appimage_of adds no stamp, so the image is sound and the missing stamp is its only
    // fault.
    make_appimage_of(dir / "unstamped", dir.path(), "unstamped.AppImage");
    // An RPM cut short inside its header.
    const std::string rpm = test_support::read_existing_file(package(kinds[2]));
    // An RPM starts with a lead of 96 bytes, so 200 bytes still show what the file is but end
    // within the headers after it.
    test_support::write_file(dir / "cut.rpm", rpm.substr(0, 200));
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"bare.AppImage", "the tables of its SquashFS image lie outside it"},
        {"unstamped.AppImage", "its usr/bin/tallyvox carries no version stamp"},
        {"cut.rpm", "it is an RPM package whose header cannot be read"},
    };
    // The first half of the message is common to all rows and names the file; the second half
    // gives the reason, which differs by how far the reading got.
    for (const auto& [name, message] : rows) {
        SCOPED_TRACE(name);
        Outcome refused = release({"sign", "--secret-key", key_.secret_key_file().string(), "--version", "0.2.6",
                                   "--package", (dir / name).string()});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("cannot tell the version of " + (dir / name).string() + ": "), std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find(message), std::string::npos) << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
        // No signature may appear beside the package when its version is unknown.
        EXPECT_FALSE(fs::exists(dir / (name + ".minisig")));
    }
}

// The other tests use stamps that the test code writes itself. This one packs the shell of this
// build, so it fails if the real stamp and the reader of the tool no longer agree.
TEST_F(ReleaseFeed, the_version_stamp_of_the_built_shell_is_read_out_of_its_appimage)
{
    const TempDir dir;
    const fs::path image = make_appimage_of(test_support::paths::shell, dir.path(), "Tallyvox.AppImage");
    // Signing is the shortest command that reads a package's version: it succeeds only if the
    // stamp equals TALLYVOX_VERSION.
    Outcome same = release({"sign", "--secret-key", key_.secret_key_file().string(), "--version", TALLYVOX_VERSION,
                            "--package", image.string()});
    EXPECT_EQ(same.status, 0) << same.err;
    // The same image again with a version it does not have. The message must quote the version
    // that was read, so a reader that merely fails does not pass.
    Outcome other = release(
        {"sign", "--secret-key", key_.secret_key_file().string(), "--version", "99.0.0", "--package", image.string()});
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("is an AppImage of version " TALLYVOX_VERSION " (its usr/bin/tallyvox), not 99.0.0"),
              std::string::npos)
        << other.err;
}

// Whatever is at an output's path, or at its temporary name beside it, the
// tool writes a new regular file or refuses in one line, and follows nothing.
TEST_F(ReleaseFeed, an_output_that_is_not_a_regular_file_is_refused_and_nothing_is_followed)
{
    const fs::path victim = scratch_ / "victim";
    // Its content is compared after each target: a tool that wrote through a link would change it.
    write_text(victim, "not to be touched");
    // `make` puts the obstacle at the path it is given; `message` follows that path in the
    // refusal.
    struct Target {
        std::string why;
        std::function<void(const fs::path&)> make;  // puts it at the path
        std::string message;
    };
    // ASSERT inside these lambdas ends only the lambda, which returns void as GoogleTest requires,
    // and not the test.
    std::vector<Target> targets = {
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, "is a FIFO"},
        {"a directory", [](const fs::path& at) { fs::create_directory(at); }, "is a directory"},
        {"a link", [&](const fs::path& at) { fs::create_symlink(victim, at); }, "is a symbolic link"},
    };
    // A device of our own, like /dev/null, which the test must not risk.
    if (::geteuid() == 0)
        targets.push_back(
            {"a device", [](const fs::path& at) { ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0); },
             "is a device"});
    else
        std::cout << "the device case needs root (mknod); left out\n";
    const fs::path appimage = package(kinds[0]);
    // The commands that take their output path from --output. sign derives its path from the
    // package and is tried separately below.
    auto commands = [&](const fs::path& at) -> std::vector<std::vector<std::string>> {
        return {
            {"manifest", "--no-verify", "--version", "0.2.6", "--output", at.string(), "--platform", "appimage",
             "--url", server_.url("/x"), "--signature", signature(kinds[0]).string()},
            {"blockmap", "--package", appimage.string(), "--output", at.string()},
        };
    };
    for (const Target& target : targets) {
        SCOPED_TRACE(target.why);
        // The index comes from the distance between addresses, which needs the loop variable to be
        // a reference into the vector. It gives target-0, target-1 and so on, a fresh path for
        // each obstacle.
        const fs::path at = scratch_ / ("target-" + std::to_string(&target - targets.data()));
        target.make(at);
        // The obstacle is made once for both commands, so the second one also shows that the first
        // left it in place.
        for (const auto& command : commands(at)) {
            SCOPED_TRACE(command.front());
            Outcome refused = release(command);
            EXPECT_NE(refused.status, 0);
            EXPECT_NE(refused.err.find(at.string() + " " + target.message), std::string::npos) << refused.err;
            EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
        }
        EXPECT_EQ(test_support::read_existing_file(victim), "not to be touched");
    }
    // The signature beside a package, through sign.
    fs::remove(signature(kinds[0]));
    // The real signature has to go first, because a link cannot be created where a file exists.
    fs::create_symlink(victim, signature(kinds[0]));
    Outcome refused = release({"sign", "--secret-key", key_.secret_key_file().string(), "--version", "0.2.6",
                               "--package", appimage.string()});
    EXPECT_NE(refused.err.find(signature(kinds[0]).string() + " is a symbolic link"), std::string::npos) << refused.err;
    EXPECT_EQ(test_support::read_existing_file(victim), "not to be touched");
}

// Unlike an obstacle at the output path itself, one at the temporary name must not stop the
// commands: each has to write its output all the same, without opening what was planted.
TEST_F(ReleaseFeed, a_link_or_fifo_planted_at_the_temporary_name_changes_nothing)
{
    const fs::path victim = scratch_ / "victim";
    write_text(victim, "not to be touched");
    const fs::path appimage = package(kinds[0]);
    const fs::path manifest = scratch_ / "planted.json", map = scratch_ / "planted.blockmap";
    // Removed so that the signature found at the end can only be the one that sign writes.
    fs::remove(signature(kinds[0]));
    fs::create_symlink(victim, signature(kinds[0]).string() + ".partial");
    fs::create_symlink(victim, manifest.string() + ".partial");
    // Opening a FIFO for writing waits for a reader, and there is none. A tool that opened it
    // would hang until release() gives up.
    ASSERT_EQ(::mkfifo((map.string() + ".partial").c_str(), 0644), 0);
    // The order matters: the manifest command verifies the signature that sign has just made.
    const std::vector<std::vector<std::string>> commands = {
        {"sign", "--secret-key", key_.secret_key_file().string(), "--version", "0.2.6", "--package", appimage.string()},
        {"manifest", "--pubkey", key_.public_key_file().string(), "--version", "0.2.6", "--output", manifest.string(),
         "--platform", "appimage", "--url", server_.url("/x"), "--signature", signature(kinds[0]).string(), "--package",
         appimage.string()},
        {"blockmap", "--package", appimage.string(), "--output", map.string()},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        Outcome written = release(command);
        EXPECT_EQ(written.status, 0) << written.err;
    }
    EXPECT_EQ(test_support::read_existing_file(victim), "not to be touched");
    // The planted entries are still what they were, so the tool neither replaced nor renamed them.
    EXPECT_TRUE(fs::is_symlink(signature(kinds[0]).string() + ".partial"));
    EXPECT_TRUE(fs::is_fifo(map.string() + ".partial"));
    for (const fs::path& output : {signature(kinds[0]), manifest, map}) {
        // symlink_status looks at the entry itself. With the plain status a link to a regular file
        // would pass as one.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(output))) << output;
        EXPECT_GT(fs::file_size(output), 0u) << output;
    }
    // minisign reads the signature on its own, so it is complete and fits the package, not merely
    // non-empty.
    Outcome verified = run({"minisign", "-V", "-m", appimage.string(), "-p", key_.public_key_file().string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// What a release script branches on: 0 an update is offered, 1 none is, 2
// the check failed, with the status the feed answered.
TEST_F(ReleaseFeed, the_check_exit_status_tells_offered_none_and_failure_apart)
{
    ASSERT_EQ(write_manifest().status, 0);
    // Taken as text once, so that rows can serve it as a body beside answers that have no
    // manifest.
    const std::string manifest = test_support::read_existing_file(scratch_ / "latest.json");
    // `route` is the server's whole answer for the feed and `current` the installed version.
    struct Row {
        std::string why;
        nlohmann::json route;
        std::string current;
        int status;
        std::string message;  // in the output for 0 and 1, the error line for 2
    };
    // A 204 counts as "no update" and exits 1, like an equal or a newer installation. Other HTTP
    // errors and bodies that are not a manifest exit 2, and where the feed answered with a status
    // worth knowing the error line quotes it.
    const std::vector<Row> rows = {
        {"a newer release", {{"body", manifest}}, "0.2.5", 0, "update offered: 0.2.6"},
        {"the same release", {{"body", manifest}}, "0.2.6", 1, "no update offered"},
        {"a newer installation", {{"body", manifest}}, "0.3.0", 1, "no update offered"},
        {"204 No Content", {{"status", 204}}, "0.2.5", 1, "no update offered"},
        {"404 Not Found",
         {{"status", 404}},
         "0.2.5",
         2,
         "check failed: NoReleaseFound: Could not fetch a valid release JSON from the remote (the feed answers HTTP "
         "404 Not Found)"},
        {"500 from the server", {{"status", 500}}, "0.2.5", 2, "(the feed answers HTTP 500 Internal Server Error)"},
        {"a body that is not JSON", {{"body", "<html>"}}, "0.2.5", 2, "check failed: HttpClientError: "},
        {"JSON that is no manifest",
         {{"body", "{}"}},
         "0.2.5",
         2,
         "check failed: InvalidManifest: missing field `version` (the feed answers HTTP 200 OK)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        server_.set_routes({{"/updates/latest.json", row.route}});
        Outcome checked = check("deb", row.current, false);
        EXPECT_EQ(checked.status, row.status) << checked.out << checked.err;
        // Where to look depends on the status: an offer or its absence is a result and goes to
        // standard output, a failure goes to standard error.
        const std::string& where = row.status == 2 ? checked.err : checked.out;
        EXPECT_NE(where.find(row.message), std::string::npos) << checked.out << checked.err;
        if (row.status == 2) {
            EXPECT_EQ(std::count(checked.err.begin(), checked.err.end(), '\n'), 1) << checked.err;
        }
    }
}

// Leaving out what the verification needs is an error of usage, status 2, and not a silent step
// down to an unverified manifest. Only --no-verify waives it.
TEST_F(ReleaseFeed, the_manifest_command_verifies_unless_told_not_to)
{
    const Kind& deb = kinds[1];
    // A complete entry except for --package, and without a key; each call below adds what it is
    // about.
    const std::vector<std::string> entry = {"--version",   "0.2.6",
                                            "--platform",  "deb",
                                            "--url",       server_.url("/releases/" + deb.file),
                                            "--signature", signature(deb).string()};
    auto manifest = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"manifest"};
        args.insert(args.end(), entry.begin(), entry.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return release(args);
    };
    Outcome no_key = manifest({});
    EXPECT_EQ(no_key.status, 2);
    EXPECT_NE(no_key.err.find("--pubkey is required to verify the signatures (or --no-verify)"), std::string::npos)
        << no_key.err;
    Outcome no_package = manifest({"--pubkey", key_.public_key_file().string()});
    EXPECT_EQ(no_package.status, 2);
    EXPECT_NE(no_package.err.find("linux-x86_64-deb has no --package to verify its signature over"), std::string::npos)
        << no_package.err;
    // The same arguments that were refused twice are now enough, and the manifest appears on
    // standard output as no --output is given.
    Outcome waived = manifest({"--no-verify"});
    EXPECT_EQ(waived.status, 0) << waived.err;
    EXPECT_NE(waived.out.find("\"linux-x86_64-deb\""), std::string::npos) << waived.out;
}

// The whole release from a folder of packages: published, served and
// checked as each kind of installed shell checks it.
TEST_F(ReleaseFeed, publish_makes_a_release_folder_that_every_kind_of_shell_takes)
{
    // Filled with the packages alone. scratch_ also holds the signatures from SetUp, which publish
    // has to make itself here.
    const TempDir built;
    for (const Kind& kind : kinds)
        fs::copy_file(package(kind), built / kind.file);
    write_text(built / "README.txt", "not a package");  // left out
    write_text(scratch_ / "notes.txt", "Faster start-up");
    const fs::path out = scratch_ / "release";
    // Given with a leading v, which must not reach the manifest: its version is compared with
    // plain 0.2.6 below.
    Outcome published = release({"publish", "--version", "v0.2.6", "--packages", built.path().string(), "--secret-key",
                                 key_.secret_key_file().string(), "--pubkey", key_.public_key_file().string(),
                                 "--base-url", server_.url("/releases"), "--output", out.string(), "--notes-file",
                                 (scratch_ / "notes.txt").string(), "--date", "2026-12-20T12:00:00Z"});
    ASSERT_EQ(published.status, 0) << published.out << published.err;
    // The manifest last, after everything it names.
    const auto last_line_with = [&](const std::string& text) { return published.out.rfind("wrote " + text); };
    for (const Kind& kind : kinds)
        EXPECT_LT(last_line_with((out / kind.file).string() + ".minisig"),
                  last_line_with((out / "latest.json").string()));

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(out))
        names.insert(entry.path().filename().string());
    // Eight names in all: the manifest, three packages, three signatures and one block map, which
    // only the AppImage gets. Comparing whole sets also catches leftovers such as temporary files
    // or README.txt.
    std::set<std::string> expected = {"latest.json", kinds[0].file + ".blockmap"};
    for (const Kind& kind : kinds)
        expected.insert({kind.file, kind.file + ".minisig"});
    EXPECT_EQ(names, expected);

    auto manifest = nlohmann::json::parse(std::ifstream(out / "latest.json"));
    EXPECT_EQ(manifest.at("version"), "0.2.6");
    EXPECT_EQ(manifest.at("notes"), "Faster start-up");
    EXPECT_EQ(manifest.at("pub_date"), "2026-12-20T12:00:00Z");
    EXPECT_EQ(manifest.at("platforms").at("linux-x86_64-appimage").at("blockmap"),
              server_.url("/releases/" + kinds[0].file + ".blockmap"));
    nlohmann::json routes = {{"/updates/latest.json", {{"bodyFile", (out / "latest.json").string()}}}};
    // Serves exactly what the folder holds, so a file the manifest names but publish did not write
    // would be missing for the checks too.
    for (const auto& name : names)
        routes["/releases/" + name] = {{"bodyFile", (out / name).string()}, {"ranges", true}};
    server_.set_routes(routes);
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // publish copies the packages byte for byte; the names were compared above, the contents
        // here.
        EXPECT_EQ(test_support::read_existing_file(out / kind.file), test_support::read_existing_file(package(kind)));
        Outcome verified =
            run({"minisign", "-V", "-m", (out / kind.file).string(), "-p", key_.public_key_file().string()});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        // The comment has to end after the file name, so version and name are both exact.
        EXPECT_NE(verified.out.find("Trusted comment: Tallyvox 0.2.6 " + kind.file + "\n"), std::string::npos)
            << verified.out;
        EXPECT_EQ(manifest.at("platforms").at("linux-x86_64-" + kind.name).at("url"),
                  server_.url("/releases/" + kind.file));
        Outcome checked = check(kind.name, "0.2.5", true);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        // Beyond the signature, the check reads the version out of the downloaded package and
        // compares it with the offered one.
        EXPECT_NE(checked.out.find("the package is version 0.2.6 itself"), std::string::npos) << checked.out;
    }
}

// Each row changes a good command line in one place. The refusal must come before anything is
// written: neither in the output folder, nor through a link, nor beside the packages in their
// source folder.
TEST_F(ReleaseFeed, publish_writes_nothing_when_anything_is_wrong)
{
    test_support::MinisignKey other_key;
    const TempDir built, two_debs, empty;
    for (const Kind& kind : kinds)
        fs::copy_file(package(kind), built / kind.file);
    fs::copy_file(package(kinds[1]), two_debs / kinds[1].file);
    // Another file name but the same kind, so both packages claim the linux-x86_64-deb entry.
    make_package(PackageKind::Deb, "0.2.6", two_debs.path(), "another", "tallyvox_0.2.6_i386.deb");
    write_text(scratch_ / "a-file", "");
    // The link's target does not exist. If it turns up later, something was written through the
    // link.
    fs::create_symlink(scratch_ / "elsewhere", scratch_ / "a-link");
    fs::create_directory(scratch_ / "existing");
    // The folder itself may exist; it is the link in the manifest's place that must be noticed.
    fs::create_symlink(scratch_ / "elsewhere", scratch_ / "existing/latest.json");
    struct Row {
        std::string why;
        std::vector<std::string> changes;  // option, value pairs over the good line
        std::string message;
    };
    const std::vector<Row> rows = {
        {"a public key of another key pair",
         {"--pubkey", other_key.public_key_file().string()},
         "is not the secret key of --pubkey"},
        {"two packages of one kind",
         {"--packages", two_debs.path().string()},
         "holds two packages for linux-x86_64-deb: tallyvox_0.2.6_amd64.deb and tallyvox_0.2.6_i386.deb"},
        {"no package at all", {"--packages", empty.path().string()}, "holds no package"},
        {"a plain-http base URL", {"--base-url", "http://example.com/releases"}, "the base URL must be https"},
        {"a version that does not parse", {"--version", "0.2"}, "version `0.2` does not parse"},
        {"an output that is a file", {"--output", (scratch_ / "a-file").string()}, "is not a directory"},
        {"an output that is a link", {"--output", (scratch_ / "a-link").string()}, "(it is a symbolic link)"},
        // Checked with the packages, before the key is unlocked.
        {"a previous release that is no AppImage",
         {"--delta-from", package(kinds[1]).string()},
         package(kinds[1]).string() + " is not "},
        // Found before the first package is copied into the folder.
        {"a manifest in the folder that is a link",
         {"--output", (scratch_ / "existing").string()},
         (scratch_ / "existing/latest.json").string() + " is a symbolic link"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // A map, so that a row's change replaces the good value of an option instead of passing it
        // twice. An option that is not among these, such as --delta-from, is simply added.
        std::map<std::string, std::string> options = {
            {"--version", "0.2.6"},
            {"--packages", built.path().string()},
            {"--secret-key", key_.secret_key_file().string()},
            {"--pubkey", key_.public_key_file().string()},
            {"--base-url", "https://example.com/releases"},
            {"--output", (scratch_ / "release").string()},
        };
        // Walks the list in pairs; the i + 1 in the condition keeps both reads of a step inside
        // it.
        for (std::size_t i = 0; i + 1 < row.changes.size(); i += 2)
            options[row.changes[i]] = row.changes[i + 1];
        std::vector<std::string> args = {"publish"};
        for (const auto& [name, value] : options)
            args.insert(args.end(), {name, value});
        Outcome refused = release(args);
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find(row.message), std::string::npos) << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
        EXPECT_FALSE(fs::exists(scratch_ / "release"));
        EXPECT_FALSE(fs::exists(scratch_ / "elsewhere"));
        // The planted link is the only entry, so no package had been copied in before the refusal.
        EXPECT_EQ(std::distance(fs::directory_iterator(scratch_ / "existing"), fs::directory_iterator()), 1);
    }
    // The packages' own folder is input only: no signature may be left there.
    for (const Kind& kind : kinds)
        EXPECT_FALSE(fs::exists(built / (kind.file + ".minisig")));
}

// Needs neither packages nor a server, so it runs without the fixture. Status 2 marks a mistake in
// the command line, and --help counts as success and prints to standard output.
TEST(ReleaseTool, each_command_explains_itself_and_refuses_unknown_input)
{
    for (const char* command : {"publish", "manifest", "check", "blockmap", "sign"}) {
        SCOPED_TRACE(command);
        Outcome help = run({release_tool().string(), command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_TRUE(help.out.starts_with(std::string("usage: tallyvox-release ") + command)) << help.out;
        Outcome unknown = run({release_tool().string(), command, "--frobnicate"});
        EXPECT_EQ(unknown.status, 2);
        EXPECT_NE(unknown.err.find("unknown option --frobnicate"), std::string::npos) << unknown.err;
    }
    Outcome refused = run({release_tool().string(), "check", "--kind", "msi"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("unknown kind `msi`"), std::string::npos) << refused.err;
    // No file `x` is needed: the combination of options is refused as such.
    Outcome without_download = run({release_tool().string(), "check", "--kind", "appimage", "--installed", "x"});
    EXPECT_EQ(without_download.status, 2);
    EXPECT_NE(without_download.err.find("--installed needs --download"), std::string::npos) << without_download.err;
}

}  // namespace
