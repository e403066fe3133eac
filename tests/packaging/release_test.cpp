// tallyvox-release against a loopback HTTPS feed: the manifest it writes is
// what the shell's checker is offered for each package kind, the same version
// is not offered, a tampered package fails its signature, and the manifest
// command refuses what the shell would refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "base/base64.h"
#include "tests/packaging/release_packages.h"
#include "tests/packaging/support.h"
#include "tests/support/minisign_key.h"
#include "tests/support/test_servers.h"
#include "update/blockmap.h"
#include "update/manifest.h"

namespace {

using namespace packaging_test;

struct Kind {
    std::string name, file;
    PackageKind package_kind;
};
const std::vector<Kind> kinds = {
    {"appimage", "Tallyvox-0.2.6-x86_64.AppImage", PackageKind::AppImage},
    {"deb", "tallyvox_0.2.6_amd64.deb", PackageKind::Deb},
    {"rpm", "tallyvox-0.2.6-1.x86_64.rpm", PackageKind::Rpm},
};

void write_text(const fs::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

class ReleaseFeed : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(scratch_ / "empty-cert-dir");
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

    fs::path package(const Kind& kind) const { return scratch_ / kind.file; }
    // `text` in scratch_/`name`, signed; the signature file's path.
    fs::path signature_of(const std::string& name, const std::string& text) const
    {
        write_text(scratch_ / name, text);
        write_text(scratch_ / (name + ".minisig"), key_.signature_text(scratch_ / name));
        return scratch_ / (name + ".minisig");
    }
    // A sparse file one byte past the package limit: nothing of it is written.
    fs::path huge_file() const
    {
        const fs::path file = scratch_ / "huge.deb";
        write_text(file, "!<arch>\ndebian-binary");
        fs::resize_file(file, (std::uintmax_t{1} << 30) + 1);
        return file;
    }
    fs::path signature(const Kind& kind) const { return scratch_ / (kind.file + ".minisig"); }
    std::string feed() const { return server_.url("/updates/latest.json"); }

    Outcome release(std::vector<std::string> args) const
    {
        args.insert(args.begin(), release_tool().string());
        return run(args, {
                             {"SSL_CERT_FILE", test_support::certificates().ca.string()},
                             {"SSL_CERT_DIR", (scratch_ / "empty-cert-dir").string()},
                             {"NO_PROXY", "127.0.0.1"},
                             {"no_proxy", "127.0.0.1"},
                         });
    }

    // manifest --version 0.2.6 with an entry per kind, each verified locally.
    Outcome write_manifest() const
    {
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
        for (const Kind& kind : kinds)
            args.insert(args.end(),
                        {"--platform", "linux-x86_64-" + kind.name, "--url", server_.url("/releases/" + kind.file),
                         "--signature", signature(kind).string(), "--package", package(kind).string()});
        return release(args);
    }

    Outcome check(const std::string& kind, const std::string& current, bool download) const
    {
        std::vector<std::string> args = {"check",  "--endpoint", feed(),
                                         "--kind", kind,         "--current-version",
                                         current,  "--pubkey",   key_.pubkey_base64()};
        if (download)
            args.push_back("--download");
        return release(args);
    }

    TempDir scratch_;
    test_support::MinisignKey key_;
    test_support::TestServer server_;
};

TEST_F(ReleaseFeed, an_installed_0_2_5_of_each_kind_is_offered_its_own_package_and_it_verifies)
{
    Outcome written = write_manifest();
    ASSERT_EQ(written.status, 0) << written.err;
    auto manifest = nlohmann::json::parse(std::ifstream(scratch_ / "latest.json"));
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
        EXPECT_NE(checked.out.find("platform: linux-x86_64-" + kind.name + "\n"), std::string::npos) << checked.out;
        EXPECT_NE(checked.out.find(server_.url("/releases/" + kind.file)), std::string::npos) << checked.out;
        EXPECT_NE(checked.out.find("the signature verifies"), std::string::npos) << checked.out;
    }
}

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
    write_text(package(kinds[1]), "package deb, but not the one that was signed");
    Outcome offered_only = check("deb", "0.2.5", false);
    EXPECT_EQ(offered_only.status, 0) << offered_only.out;
    Outcome checked = check("deb", "0.2.5", true);
    EXPECT_EQ(checked.status, 2) << checked.out << checked.err;
    EXPECT_NE(checked.err.find("download failed: SignatureError: The signature verification failed"), std::string::npos)
        << checked.err;
}

TEST_F(ReleaseFeed, a_feed_without_the_kinds_entry_is_reported_with_the_error_kind)
{
    Outcome written = release({"manifest", "--version", "0.2.6", "--output", (scratch_ / "latest.json").string(),
                               "--pubkey", key_.public_key_file().string(), "--platform", "deb", "--url",
                               server_.url("/releases/" + kinds[1].file), "--signature", signature(kinds[1]).string(),
                               "--package", package(kinds[1]).string()});
    ASSERT_EQ(written.status, 0) << written.err;
    Outcome checked = check("rpm", "0.2.5", false);
    EXPECT_EQ(checked.status, 2);
    EXPECT_NE(checked.err.find("check failed: NoMatchingPlatform: None of the fallback platforms "
                               "`[\"linux-x86_64-rpm\", \"linux-x86_64\"]`"),
              std::string::npos)
        << checked.err;
}

TEST_F(ReleaseFeed, the_manifest_command_refuses_what_the_shell_would_refuse)
{
    test_support::MinisignKey other_key;
    // A Debian package of the release's version, which is checked first, but
    // not what was signed.
    make_package(PackageKind::Deb, "0.2.6", scratch_.path(), "not what was signed", "tampered.deb");
    const Kind& deb = kinds[1];
    const std::string url = server_.url("/releases/" + deb.file);
    struct Row {
        std::string why;
        std::vector<std::string> args;
        std::string message;
    };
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
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << "one line: " << refused.err;
        EXPECT_FALSE(fs::exists(scratch_ / "refused.json"));
    }
}

TEST_F(ReleaseFeed, a_package_whose_form_fits_its_key_is_taken)
{
    // An AppImage in a gzip tar under the AppImage key; each kind under the
    // generic key, which every kind of installation falls back to.
    const Kind& appimage = kinds[0];
    ASSERT_EQ(
        run({"tar", "czf", (scratch_ / "app.tar.gz").string(), "-C", scratch_.path().string(), appimage.file}).status,
        0);
    write_text(scratch_ / "app.tar.gz.minisig",
               key_.signature_text(scratch_ / "app.tar.gz", test_support::SignatureMode::Prehashed,
                                   "Tallyvox 0.2.6 app.tar.gz"));
    // The same archive with a text in place of the AppImage.
    fs::create_directories(scratch_ / "fake");
    write_text(scratch_ / "fake" / appimage.file, "#!/bin/sh\n");
    ASSERT_EQ(
        run({"tar", "czf", (scratch_ / "fake.tar.gz").string(), "-C", (scratch_ / "fake").string(), appimage.file})
            .status,
        0);
    write_text(scratch_ / "fake.tar.gz.minisig",
               key_.signature_text(scratch_ / "fake.tar.gz", test_support::SignatureMode::Prehashed,
                                   "Tallyvox 0.2.6 fake.tar.gz"));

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

TEST_F(ReleaseFeed, a_block_map_is_written_for_a_package_and_named_in_its_platform_entry_only)
{
    const Kind& appimage = kinds[0];
    const fs::path map_file = scratch_ / (appimage.file + ".blockmap");
    Outcome mapped = release({"blockmap", "--package", package(appimage).string(), "--output", map_file.string()});
    ASSERT_EQ(mapped.status, 0) << mapped.err;
    const std::string map_text = test_support::read_existing_file(map_file);
    auto map =
        update::decode_blockmap(std::span(reinterpret_cast<const std::uint8_t*>(map_text.data()), map_text.size()));
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->package_length, fs::file_size(package(appimage)));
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
        if (&kind == &appimage)
            args.insert(args.end(), {"--blockmap-url", map_url});
    }
    Outcome written = release(args);
    ASSERT_EQ(written.status, 0) << written.err;
    auto json = nlohmann::json::parse(std::ifstream(scratch_ / "latest.json"));
    EXPECT_EQ(json.at("platforms").at("linux-x86_64-appimage").at("blockmap"), map_url);
    EXPECT_FALSE(json.at("platforms").at("linux-x86_64-deb").contains("blockmap"));
    auto manifest = update::read_release_manifest(json);
    ASSERT_TRUE(manifest) << manifest.error();
    ASSERT_TRUE(manifest->platforms->at("linux-x86_64-appimage").blockmap);
    EXPECT_EQ(manifest->platforms->at("linux-x86_64-appimage").blockmap->href(), map_url);
    EXPECT_FALSE(manifest->platforms->at("linux-x86_64-rpm").blockmap);

    // The shells that check this feed are offered the same update as before.
    Outcome checked = check("appimage", "0.2.5", true);
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("  blockmap: " + map_url + "\n"), std::string::npos) << checked.out;

    // And the chunk path as an installed AppImage takes it: from a copy of
    // the package with one byte changed, with a server that answers Range
    // requests, and then with one that does not.
    std::string installed = test_support::read_existing_file(package(appimage));
    installed.back() ^= 1;
    write_text(scratch_ / "installed.AppImage", installed);
    const std::string package_route = "/releases/" + appimage.file;
    const std::vector<std::string> installed_args = {
        "check",      "--endpoint",  feed(),
        "--kind",     "appimage",    "--current-version",
        "0.2.5",      "--pubkey",    key_.pubkey_base64(),
        "--download", "--installed", (scratch_ / "installed.AppImage").string()};
    for (bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "ranges answered" : "ranges ignored");
        nlohmann::json routes = {{"/updates/latest.json", {{"bodyFile", (scratch_ / "latest.json").string()}}},
                                 {package_route + ".blockmap", {{"bodyFile", map_file.string()}}}};
        for (const Kind& kind : kinds)
            routes["/releases/" + kind.file] = {{"bodyFile", package(kind).string()}};
        routes[package_route]["ranges"] = ranges;
        server_.set_routes(routes);
        Outcome assembled = release(installed_args);
        if (ranges) {
            EXPECT_EQ(assembled.status, 0) << assembled.out << assembled.err;
            EXPECT_NE(assembled.out.find("chunks from " + (scratch_ / "installed.AppImage").string() + ", 1 fetched"),
                      std::string::npos)
                << assembled.out;
            EXPECT_NE(assembled.out.find("the signature verifies"), std::string::npos) << assembled.out;
        } else {
            EXPECT_EQ(assembled.status, 2) << assembled.out << assembled.err;
            EXPECT_NE(assembled.out.find("chunk path failed: the server answered 200 OK instead of 206"),
                      std::string::npos)
                << assembled.out;
            EXPECT_NE(assembled.err.find("bytes whole; the signature verifies"), std::string::npos) << assembled.err;
        }
    }
}

TEST_F(ReleaseFeed, the_blockmap_command_refuses_a_missing_or_empty_package)
{
    write_text(scratch_ / "empty.AppImage", "");
    struct Row {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Row> rows = {
        {{"--output", (scratch_ / "x.blockmap").string()}, "--package is required"},
        {{"--package", package(kinds[0]).string()}, "--output is required"},
        {{"--package", (scratch_ / "absent.AppImage").string(), "--output", (scratch_ / "x.blockmap").string()},
         "cannot read"},
        {{"--package", (scratch_ / "empty.AppImage").string(), "--output", (scratch_ / "x.blockmap").string()},
         "is empty"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"blockmap"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Outcome refused = release(args);
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find(row.message), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(scratch_ / "x.blockmap"));
    }
}

TEST_F(ReleaseFeed, the_manifest_command_refuses_signatures_not_bound_to_its_version_unless_allowed_unbound)
{
    const Kind& appimage = kinds[0];
    const Kind& deb = kinds[1];
    auto signed_as = [&](const Kind& kind, const std::string& name, const std::string& comment) {
        const fs::path file = scratch_ / (name + ".minisig");
        write_text(file, key_.signature_text(package(kind), test_support::SignatureMode::Legacy, comment));
        return file.string();
    };
    const std::string unbound = signed_as(deb, "unbound", "");  // minisign's own "timestamp:... file:..."
    const std::string handmade = signed_as(deb, "handmade", "release 0.2.6 for Debian");
    const std::string older = signed_as(deb, "older", "Tallyvox 0.2.5 tallyvox_0.2.5_amd64.deb");
    const std::string metadata = signed_as(deb, "metadata", "Tallyvox 0.2.6+rebuild.1 tallyvox_0.2.6_amd64.deb");
    const std::string with_v = signed_as(deb, "with-v", "Tallyvox v0.2.6 tallyvox_0.2.6_amd64.deb");
    const std::string rpm_name = signed_as(deb, "rpm-name", "Tallyvox 0.2.6 tallyvox-0.2.6-1.x86_64.rpm");
    const std::string any_name = signed_as(appimage, "any-name", "Tallyvox 0.2.6 tallyvox-0.2.6-x86_64.tar.xz");
    struct Row {
        std::string why;
        std::string platform;
        std::string signature;
        bool allow_unbound;
        std::optional<std::string> message;  // none: written
    };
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
        if (row.allow_unbound)
            args.push_back("--allow-unbound");
        Outcome written = release(args);
        if (!row.message) {
            EXPECT_EQ(written.status, 0) << written.err;
            EXPECT_TRUE(fs::exists(output));
        } else {
            EXPECT_EQ(written.status, 1);
            EXPECT_NE(written.err.find(*row.message), std::string::npos) << written.err;
            EXPECT_EQ(std::count(written.err.begin(), written.err.end(), '\n'), 1) << "one line: " << written.err;
            EXPECT_FALSE(fs::exists(output));
        }
        fs::remove(output);
    }
}

TEST_F(ReleaseFeed, a_release_signed_with_the_sign_command_passes_the_manifest_and_the_check)
{
    // The key is minisign's, without a password; the signatures are the tool's own.
    std::vector<std::string> sign = {"sign",  "--secret-key", key_.secret_key_file().string(), "--version",
                                     "0.2.6", "--pubkey",     key_.public_key_file().string()};
    for (const Kind& kind : kinds)
        sign.insert(sign.end(), {"--package", package(kind).string()});
    Outcome signed_ = release(sign);
    ASSERT_EQ(signed_.status, 0) << signed_.out << signed_.err;
    for (const Kind& kind : kinds)
        EXPECT_EQ(test_support::read_existing_file(signature(kind))
                      .find("untrusted comment: signature from tallyvox-release"),
                  0u);

    Outcome written = write_manifest();
    ASSERT_EQ(written.status, 0) << written.err;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        Outcome checked = check(kind.name, "0.2.5", true);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("the signature verifies"), std::string::npos) << checked.out;
    }
}

TEST_F(ReleaseFeed, the_check_reports_a_package_bound_to_another_kind_as_the_shell_would_refuse_it)
{
    ASSERT_EQ(write_manifest().status, 0);
    // The .deb's entry now serves the RPM with its own signature, which the
    // manifest command would have refused; a feed edited by hand can do it.
    auto manifest = nlohmann::json::parse(std::ifstream(scratch_ / "latest.json"));
    write_text(package(kinds[1]), test_support::read_existing_file(package(kinds[2])));
    manifest["platforms"]["linux-x86_64-deb"]["signature"] = manifest["platforms"]["linux-x86_64-rpm"]["signature"];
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
    server_.set_routes({{"/updates/latest.json", {{"hang", true}}}});
    const auto started = std::chrono::steady_clock::now();
    Outcome checked = release({"check", "--endpoint", feed(), "--kind", "appimage", "--timeout", "1"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(checked.status, 2);
    EXPECT_NE(checked.err.find("check failed: HttpClientError: "), std::string::npos) << checked.err;
}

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
    Outcome without_download = run({release_tool().string(), "check", "--kind", "appimage", "--installed", "x"});
    EXPECT_EQ(without_download.status, 2);
    EXPECT_NE(without_download.err.find("--installed needs --download"), std::string::npos) << without_download.err;
}

}  // namespace
