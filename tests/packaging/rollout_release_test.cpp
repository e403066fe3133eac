// The release tool's side of a staged rollout: `manifest` writes the rollout
// and the previous release the shell reads, refusing a previous manifest the
// shell would refuse, and `rollout` changes a published manifest's share in
// place without touching any other byte of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/base64.h"
#include "tests/packaging/release_packages.h"
#include "tests/packaging/support.h"
#include "tests/support/files.h"
#include "tests/support/minisign_key.h"
#include "tests/support/test_servers.h"
#include "update/manifest.h"

namespace {

using namespace packaging_test;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

// Runs the real release tool as a child process against files in a temporary directory and judges
// it by exit status, error text and the files left behind. signature() makes and signs a package,
// manifest() publishes one AppImage entry built on it, and release() runs any other command. gtest
// builds a new fixture for each test, so packages, key and signature count never carry over from
// one test to the next.
class RolloutRelease : public ::testing::Test {
protected:
    // A signature file for a package of `version`, bound as the sign command binds it.
    fs::path signature(const std::string& version, const test_support::MinisignKey& key) const
    {
        // The same name is built again in manifest() for --package, so the two must be changed
        // together.
        const std::string file = "Tallyvox-" + version + "-x86_64.AppImage";
        // A real AppImage of that version, since the tool reads the version
        // out of the package it verifies.
        if (!fs::exists(dir_.path() / file))
            make_package(PackageKind::AppImage, version, dir_.path(), "payload " + version, file);
        // The count gives every signature a file of its own. Signing 0.2.5 first with key_ and
        // then with another key gives "…AppImage-1.minisig" and "…AppImage-2.minisig" beside one
        // package, and neither overwrites the other.
        const fs::path minisig = dir_.path() / (file + "-" + std::to_string(++signatures_) + ".minisig");
        // The signature covers the package's bytes, while the last argument is the text that binds
        // it to a release, such as "Tallyvox 0.2.5 Tallyvox-0.2.5-x86_64.AppImage". One of the
        // refusals below depends on that version being wrong for its manifest.
        write_file(minisig, key.signature_text(dir_.path() / file, test_support::SignatureMode::Prehashed,
                                               "Tallyvox " + version + " " + file));
        return minisig;
    }
    fs::path signature(const std::string& version) const { return signature(version, key_); }

    Outcome release(std::vector<std::string> args) const
    {
        // The arguments are taken by value so that the tool's path can go in front as argv[0].
        // Callers start with the subcommand.
        args.insert(args.begin(), release_tool().string());
        return run(args);
    }

    // `manifest` for `version` with one AppImage entry and `extra` options.
    Outcome manifest(const std::string& version, const fs::path& output, std::vector<std::string> extra = {},
                     std::optional<fs::path> minisig = std::nullopt) const
    {
        // value_or evaluates its argument even when `minisig` is set, so signature(version) runs
        // on each call. That call is also what creates the package named by --package, so dropping
        // it would leave the tool without a file to read.
        std::vector<std::string> args = {"manifest",
                                         "--version",
                                         version,
                                         "--date",
                                         "2026-12-20T12:00:00Z",
                                         "--pubkey",
                                         key_.public_key_file().string(),
                                         "--output",
                                         output.string(),
                                         "--platform",
                                         "appimage",
                                         "--url",
                                         "https://dl.example/Tallyvox-" + version + ".AppImage",
                                         "--signature",
                                         minisig.value_or(signature(version)).string(),
                                         "--package",
                                         (dir_.path() / ("Tallyvox-" + version + "-x86_64.AppImage")).string()};
        // The extra options come after the fixed ones, so a test can add an option but not take
        // one of these away.
        args.insert(args.end(), extra.begin(), extra.end());
        return release(args);
    }

    fs::path path(const std::string& name) const { return dir_.path() / name; }

    TempDir dir_;
    // Signs by default and is also what manifest() passes as --pubkey, so a signature made with it
    // matches unless a test asks for another key.
    test_support::MinisignKey key_;
    // Mutable because the helpers that make signatures are const.
    mutable int signatures_ = 0;
};

TEST_F(RolloutRelease, the_manifest_carries_the_rollout_and_the_previous_release_as_the_shell_reads_them)
{
    // The previous manifest had a rollout of its own, which is its history only.
    ASSERT_EQ(manifest("0.2.5", path("old.json"), {"--notes", "Older", "--rollout-percent", "100"}).status, 0);
    Outcome written = manifest("0.2.6", path("latest.json"),
                               {"--rollout-percent", "12.5", "--rollout-start", "2027-01-04T09:00:00Z",
                                "--rollout-days", "7", "--previous", path("old.json").string()});
    ASSERT_EQ(written.status, 0) << written.err;

    const std::string text = read_file(path("latest.json"));
    // Reads the file with the shell's own parser, so the tool and the shell are held to one
    // format. The raw JSON is looked at separately further down, since the parsed form does not
    // show which members were written.
    auto read = update::read_release_manifest(update::parse_manifest_body(text).value());
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->rollout);
    EXPECT_EQ(read->rollout->percent, 12.5);
    ASSERT_TRUE(read->rollout->schedule);
    // The start and the days appear only together, as a schedule. A rollout with a percent alone
    // has none.
    EXPECT_EQ(read->rollout->schedule->days, 7.0);
    ASSERT_TRUE(read->previous);
    EXPECT_EQ(read->previous->version.to_string(), "0.2.5");
    EXPECT_EQ(read->previous->notes, "Older");
    EXPECT_EQ(read->previous->pub_date, "2026-12-20T12:00:00Z");

    // The previous release's entries are the old manifest's, as written.
    const json old_manifest = json::parse(read_file(path("old.json")));
    // The old manifest was written with --rollout-percent 100, so the missing "rollout" below
    // shows that it was dropped on embedding, not that it was never there.
    const json previous = json::parse(text).at("previous");
    EXPECT_EQ(previous.at("platforms"), old_manifest.at("platforms"));
    EXPECT_FALSE(previous.contains("rollout"));
    EXPECT_FALSE(previous.contains("previous"));
    // The JSON library compares numbers by value across integer and floating types, so days may be
    // written as 7 or 7.0 here.
    EXPECT_EQ(json::parse(text).at("rollout"),
              (json{{"percent", 12.5}, {"start", "2027-01-04T09:00:00Z"}, {"days", 7}}));

    // Without the options, neither member.
    ASSERT_EQ(manifest("0.2.6", path("plain.json")).status, 0);
    const json plain = json::parse(read_file(path("plain.json")));
    EXPECT_FALSE(plain.contains("rollout"));
    EXPECT_FALSE(plain.contains("previous"));
}

TEST_F(RolloutRelease, the_manifest_command_refuses_a_previous_manifest_or_a_rollout_the_shell_would_refuse)
{
    // A fresh key pair that --pubkey does not name. What it signs is well formed, so only the
    // comparison of keys can refuse it.
    test_support::MinisignKey other_key;
    ASSERT_EQ(manifest("0.2.5", path("good-old.json")).status, 0);
    const std::string good_old = read_file(path("good-old.json"));
    // Writes one altered manifest and returns its path, so that each row can build its own input
    // in place.
    auto variant = [&](const std::string& name, const std::string& text) {
        write_file(path(name), text);
        return path(name).string();
    };
    json old = json::parse(good_old);
    // Reused in the hand-written manifests below so that their signature is a genuine one and the
    // member under test is the one at fault.
    const std::string signature_text = old["platforms"]["linux-x86_64-appimage"]["signature"];
    // A signature of the right key for 0.2.5 by another key, and one bound to 0.2.4.
    const std::string by_other_key = [&] {
        auto text = read_file(signature("0.2.5", other_key));
        return base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }();
    // Makes a 0.2.4 package and signs it with the right key. Placed in the 0.2.5 manifest, it
    // passes the comparison of keys and fails on the version it is bound to.
    const std::string bound_elsewhere = [&] {
        auto text = read_file(signature("0.2.4"));
        return base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }();
    // Changes a copy, so `old` stays as published and the rows do not affect one another.
    auto with_signature = [&](const std::string& sig) {
        json changed = old;
        changed["platforms"]["linux-x86_64-appimage"]["signature"] = sig;
        return changed.dump();
    };

    struct Row {
        std::string why;
        std::vector<std::string> extra;
        std::string message;
    };
    // The row with a repeated version is spliced together as text, because a parsed JSON object
    // holds a name only once and would lose the repetition. The opening brace comes from the
    // prefix, which is why the published text is joined on from its second character.
    const std::vector<Row> rows = {
        {"not JSON", {"--previous", variant("not-json.json", "{\"version\": ")}, "the shell would refuse"},
        {"a version given twice",
         {"--previous", variant("twice.json", "{\"version\": \"0.2.4\", \"version\": \"0.2.5\"," + good_old.substr(1))},
         "duplicate field `version`"},
        {"an entry without its signature",
         {"--previous",
          variant("no-signature.json",
                  R"({"version": "0.2.5", "platforms": {"linux-x86_64": {"url": "https://dl.example/a"}}})")},
         "missing field `signature`"},
        {"a date without a time",
         {"--previous", variant("date.json", R"({"version": "0.2.5", "pub_date": "2026-12-20", "url":
             "https://dl.example/a", "signature": ")" +
                                                 signature_text + "\"}")},
         "invalid value for `pub_date`"},
        {"a malformed rollout of its own",
         {"--previous", variant("rollout.json", R"({"version": "0.2.5", "rollout": {"percent": 500}, "url":
             "https://dl.example/a", "signature": ")" +
                                                    signature_text + "\"}")},
         "`percent` must be a number from 0 to 100"},
        {"no such file", {"--previous", path("missing.json").string()}, "missing.json"},
        {"the same version",
         {"--previous", variant("same.json", json::parse(read_file(path("good-old.json"))).dump())},
         ""},  // filled in below
        {"a signature by another key than --pubkey",
         {"--previous", variant("other-key.json", with_signature(by_other_key))},
         "was made with a different key than --pubkey"},
        {"a signature bound to another version",
         {"--previous", variant("bound-elsewhere.json", with_signature(bound_elsewhere))},
         "is bound to version 0.2.4, not 0.2.5"},
        {"a percent above 100", {"--rollout-percent", "101"}, "--rollout-percent must be a number from 0 to 100"},
        {"a percent that is no number", {"--rollout-percent", "ten"}, "--rollout-percent must be a number"},
        {"a start without days", {"--rollout-start", "2027-01-04T09:00:00Z"}, "go together"},
        {"days of 0",
         {"--rollout-start", "2027-01-04T09:00:00Z", "--rollout-days", "0"},
         "--rollout-days must be a positive number"},
        {"a start that is no date-time",
         {"--rollout-start", "2027-01-04", "--rollout-days", "3"},
         "is not an RFC 3339 date-time"},
        {"a percent given twice", {"--rollout-percent", "1", "--rollout-percent", "2"}, "given twice"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // The same version as the new release: offered outside the share, it would offer nothing newer.
        const std::string version = row.why == "the same version" ? "0.2.5" : "0.2.6";
        // The row's index, taken from its address, gives each run its own output: out-0.json,
        // out-1.json and so on. This needs `row` to be a reference into `rows`; a copy would have
        // an unrelated address. A file found at that path can only come from this run.
        const fs::path output = path("out-" + std::to_string(&row - rows.data()) + ".json");
        Outcome refused = manifest(version, output, row.extra);
        EXPECT_NE(refused.status, 0);
        // An empty message must be replaced before the search, since an empty string is found in
        // any text and the check would pass whatever the tool said.
        const std::string expected = row.message.empty() ? "is not older than 0.2.5" : row.message;
        EXPECT_NE(refused.err.find(expected), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(output)) << "nothing is written";
    }
    // The good one passes, to show that the rows fail for their own reasons.
    EXPECT_EQ(manifest("0.2.6", path("fine.json"), {"--previous", path("good-old.json").string()}).status, 0);
}

// The published file with its "rollout" value cut out: what must not change.
std::pair<std::string, std::string> around_rollout(const std::string& text)
{
    // The name is matched with the exact spacing of the tool's output. The first match is the
    // release's own rollout, because an embedded previous release carries none.
    const std::string name = "\"rollout\": ";
    const auto begin = text.find(name);
    if (begin == std::string::npos)
        return {text, ""};
    const auto value = begin + name.size();
    // For {"rollout": {"percent": 5}, "x": 1} the parts are {"rollout": and , "x": 1}, so two
    // files that differ only in the rollout's value compare equal.
    const auto end = text.find('}', value) + 1;  // the rollout object holds no object
    return {text.substr(0, value), text.substr(end)};
}

TEST_F(RolloutRelease, the_rollout_command_changes_only_the_rollout_member)
{
    ASSERT_EQ(manifest("0.2.5", path("old.json")).status, 0);
    // The quotes and braces in the notes are there to upset an edit that finds its place by
    // counting braces or quotes without heeding JSON strings.
    ASSERT_EQ(manifest("0.2.6", path("latest.json"),
                       {"--notes", "Fixes \"quoted\" and {braced}", "--rollout-start", "2027-01-04T09:00:00Z",
                        "--rollout-days", "7", "--rollout-percent", "10", "--previous", path("old.json").string()})
                  .status,
              0);
    ::chmod(path("latest.json").c_str(), 0644);
    // Taken once, before the loop, so that each round is compared with the first published file
    // and small changes cannot add up unseen from round to round.
    const std::string before = read_file(path("latest.json"));

    // The share starts at 10 and each value differs from the one before it, which the check that
    // the text changed relies on. The values cover both ends of the range and a fraction.
    for (const char* percent : {"0", "37.5", "100"}) {
        SCOPED_TRACE(percent);
        const std::string previous_text = read_file(path("latest.json"));
        struct stat old_stat {};
        ::stat(path("latest.json").c_str(), &old_stat);
        Outcome changed = release({"rollout", path("latest.json").string(), "--percent", percent});
        ASSERT_EQ(changed.status, 0) << changed.err;
        const std::string after = read_file(path("latest.json"));
        EXPECT_EQ(around_rollout(after), around_rollout(before)) << after;
        const json rollout = json::parse(after).at("rollout");
        EXPECT_EQ(rollout, (json{{"percent", json::parse(percent)}, {"start", "2027-01-04T09:00:00Z"}, {"days", 7}}))
            << "the schedule is kept";
        EXPECT_NE(previous_text, after);
        struct stat new_stat {};
        ::stat(path("latest.json").c_str(), &new_stat);
        EXPECT_EQ(new_stat.st_mode & 07777, 0644u) << "the published mode is kept";
        // With a rename the new file exists beside the old one until it takes its place, so the
        // two must have different inode numbers. Writing over the file would keep the number, and
        // a reader could meet a half-written manifest.
        EXPECT_NE(new_stat.st_ino, old_stat.st_ino) << "replaced by a rename, not written over";
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        if (const std::string name = entry.path().filename().string();
            name.starts_with(".") || name.find(".partial") != std::string::npos)
            left.push_back(name);
    // gtest evaluates the streamed message only when the check fails, so front() is reached only
    // when the list has an entry.
    EXPECT_TRUE(left.empty()) << "no temporary file is left: " << left.front();
}

// The release tool's other outputs are made 0644 and this user's; a file it
// changes in place must not be reset to that.
TEST_F(RolloutRelease, the_rollout_command_keeps_a_mode_and_owner_that_are_not_the_new_files_defaults)
{
    ASSERT_EQ(manifest("0.2.6", path("latest.json")).status, 0);
    // 0640 differs from the usual 0644, so a replacement made with the default mode would show.
    ASSERT_EQ(::chmod(path("latest.json").c_str(), 0640), 0);
    // Only root can hand a file to another owner; elsewhere the owner stays this user.
    const bool root = ::geteuid() == 0;
    // Any id but root's serves here: a replacement that root creates without handing it over would
    // belong to user 0 and fail the check.
    constexpr uid_t other_owner = 65534;
    constexpr gid_t other_group = 65534;
    if (root) {
        ASSERT_EQ(::chown(path("latest.json").c_str(), other_owner, other_group), 0);
    }
    Outcome changed = release({"rollout", path("latest.json").string(), "--percent", "5"});
    ASSERT_EQ(changed.status, 0) << changed.err;
    struct stat st {};
    ASSERT_EQ(::stat(path("latest.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, other_owner);
        EXPECT_EQ(st.st_gid, other_group);
    }
}

TEST_F(RolloutRelease, the_rollout_command_adds_the_member_to_a_manifest_without_one_and_nothing_else)
{
    ASSERT_EQ(manifest("0.2.6", path("latest.json")).status, 0);
    // The tool's own output spans several lines with a two-space indent, unlike the compact files
    // below. The inserted member is expected to follow the style of the file it goes into.
    const std::string written = read_file(path("latest.json"));
    // A hand-written one on one line, too.
    const std::string compact = R"({"version":"0.2.6","url":"https://dl.example/a","signature":"c2ln"})";
    write_file(path("compact.json"), compact);
    // With a byte order mark, which the shell's JSON reader skips.
    write_file(path("bom.json"), "\xEF\xBB\xBF" + compact);
    // Each file is paired with the exact text expected to be inserted, its separator included: a
    // new line and indent for the first, the same line for the other two.
    const std::pair<std::string, std::string> rows[] = {
        {"latest.json", ",\n  \"rollout\": {\"percent\": 25}"},
        {"compact.json", ", \"rollout\": {\"percent\": 25}"},
        {"bom.json", ", \"rollout\": {\"percent\": 25}"},
    };
    for (const auto& [file, inserted] : rows) {
        SCOPED_TRACE(file);
        const std::string before = read_file(path(file));
        Outcome changed = release({"rollout", path(file).string(), "--percent", "25"});
        ASSERT_EQ(changed.status, 0) << changed.err;
        std::string after = read_file(path(file));
        const auto at = after.find(inserted);
        ASSERT_NE(at, std::string::npos) << after;
        // With the inserted text cut out again, the rest must equal the old file byte for byte.
        // This holds wherever the member was put, and for bom.json it also shows that the byte
        // order mark was kept.
        EXPECT_EQ(after.erase(at, inserted.size()), before);
    }
}

TEST_F(RolloutRelease, the_rollout_command_refuses_what_it_cannot_change_safely_and_leaves_it_alone)
{
    ASSERT_EQ(manifest("0.2.6", path("latest.json")).status, 0);
    const std::string published = read_file(path("latest.json"));
    // A rename onto a link replaces the link itself and leaves its target as it was, so the tool
    // refuses instead. Both the link and the file behind it are checked after the loop.
    fs::create_symlink(path("latest.json"), path("link.json"));
    write_file(path("broken.json"), R"({"version": "0.2.6", "platforms": {"linux-x86_64": {"url": "x"}}})");
    struct Row {
        std::vector<std::string> args;
        std::string message;
        // The rows expect 1 when the file cannot be read or changed, and 2 when the command line
        // itself is wrong.
        int status;
    };
    // The directory's row has an empty message, which matches any error text, so that row checks
    // the status alone.
    const Row rows[] = {
        {{path("link.json").string(), "--percent", "5"}, "is a symbolic link", 1},
        {{path("broken.json").string(), "--percent", "5"}, "the shell refuses", 1},
        {{path("missing.json").string(), "--percent", "5"}, "cannot open", 1},
        {{dir_.path().string(), "--percent", "5"}, "", 1},
        {{path("latest.json").string(), "--percent", "150"}, "--percent must be a number from 0 to 100", 2},
        {{path("latest.json").string(), "--percent", "-1"}, "--percent must be a number from 0 to 100", 2},
        {{path("latest.json").string()}, "--percent is required", 2},
        {{"--percent", "5"}, "the MANIFEST to change is required", 2},
        {{path("latest.json").string(), "--percent", "5", "extra.json"}, "unexpected argument `extra.json`", 2},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {"rollout"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(nlohmann::json(args).dump());
        Outcome refused = release(args);
        EXPECT_EQ(refused.status, row.status) << refused.err;
        EXPECT_NE(refused.err.find(row.message), std::string::npos) << refused.err;
    }
    // One comparison after the loop covers every row that names latest.json, directly or through
    // the link.
    EXPECT_EQ(read_file(path("latest.json")), published);
    EXPECT_TRUE(fs::is_symlink(path("link.json")));
    // Asked-for help is a success and goes to standard output, while the refusals above are looked
    // for on standard error.
    Outcome help = release({"rollout", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: tallyvox-release rollout")) << help.out;
}

// `check` asks as the shell on this machine would: outside the share it is
// offered the previous release.
TEST_F(RolloutRelease, the_check_follows_the_rollout_for_the_machine_it_runs_on)
{
    ASSERT_EQ(manifest("0.2.5", path("old.json")).status, 0);
    ASSERT_EQ(
        manifest("0.2.6", path("latest.json"), {"--rollout-percent", "0", "--previous", path("old.json").string()})
            .status,
        0);
    test_support::TestServer feed;
    // The route names the file, not its text, and is set only once. The second check depends on
    // the server giving out the manifest as the rollout command has rewritten it.
    feed.set_routes({{"/latest.json", {{"bodyFile", path("latest.json").string()}}}});
    // An empty certificate directory, so that the test server's authority in SSL_CERT_FILE is the
    // one root available and the machine's own are left out.
    fs::create_directories(path("no-other-roots"));
    // The current version, 0.2.4, is older than both releases, so there is an update to offer
    // whether the machine is inside the share or outside it.
    auto check = [&] {
        return run({release_tool().string(), "check", "--kind", "appimage", "--current-version", "0.2.4", "--endpoint",
                    feed.url("/latest.json"), "--pubkey", key_.pubkey_base64()},
                   {{"SSL_CERT_FILE", test_support::certificates().ca.string()},
                    {"SSL_CERT_DIR", path("no-other-roots").string()}});
    };
    // A share of 0 without a schedule holds back every machine and 100 lets in every machine, so
    // neither result depends on where the test runs.
    Outcome held_back = check();
    EXPECT_EQ(held_back.status, 0) << held_back.out << held_back.err;
    EXPECT_NE(held_back.out.find("update offered: 0.2.5"), std::string::npos) << held_back.out;
    ASSERT_EQ(release({"rollout", path("latest.json").string(), "--percent", "100"}).status, 0);
    Outcome everyone = check();
    EXPECT_NE(everyone.out.find("update offered: 0.2.6"), std::string::npos) << everyone.out;
}

}  // namespace
