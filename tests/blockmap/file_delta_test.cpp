// File deltas: the release tool's section over two real AppImages made by the
// build step, the shell rebuilding blocks from it, an update that takes them
// through a real HTTPS server, and recipes that do not apply or are hostile.
#include "update/file_delta.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <random>

#include "base/base64.h"
#include "tests/support/files.h"
#include "tests/support/minisign_key.h"
#include "tests/support/offered_update.h"
#include "tests/support/paths.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_servers.h"
#include "update/blockmap.h"
#include "update/blockmap_writer.h"
#include "update/file_delta_writer.h"
#include "update/range_download.h"

namespace {

namespace fs = std::filesystem;
using test_support::MinisignKey;
using test_support::TestServer;

std::vector<std::uint8_t> bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Text of words, which compresses about as well as code does: a patch of a
// few edits is far smaller than the file's compressed blocks.
std::string words(std::size_t length, std::uint64_t seed)
{
    // The list must keep 16 entries, as the index below is taken modulo 16.
    static const char* const list[] = {"tally", "vox", "speech", "text", "window", "server", "update", "block",
                                       "chunk", "map", "patch",  "file", "image",  "shell",  "node",   "token"};
    // The standard fixes the output of mt19937_64 for a given seed, and plain modulo is used where
    // a standard distribution could differ between libraries, so a seed gives the same text
    // everywhere.
    std::mt19937_64 generator(seed);
    std::string text;
    while (text.size() < length) {
        text += list[generator() % 16];
        // A remainder of 0 ends the line, about once in nine words.
        text += generator() % 9 ? ' ' : '\n';
        text += std::to_string(generator() % 1000);
        text += ' ';
    }
    // The last round can run past the length; cutting back gives exactly the size asked for, on
    // which the fixed edit offsets in SetUpTestSuite depend.
    text.resize(length);
    return text;
}

// Contents of the three files that make_image writes besides AppRun.
struct Tree {
    std::string tool, kept, small;
};

// Lays out the tree under dir and has the packaging script turn it into the image at output. A
// failing script throws, so no test goes on with an image that was not made.
void make_image(const fs::path& dir, const Tree& tree, const fs::path& output)
{
    fs::create_directories(dir / "usr/bin");
    fs::create_directories(dir / "usr/share/tallyvox");
    test_support::write_file(dir / "AppRun", "#!/bin/sh\n");
    fs::permissions(dir / "AppRun", fs::perms(0755));
    test_support::write_file(dir / "usr/bin/tool", tree.tool);
    test_support::write_file(dir / "usr/share/tallyvox/kept.txt", tree.kept);
    test_support::write_file(dir / "usr/share/tallyvox/small.txt", tree.small);
    // The date is the same for every image, so it is not a source of differences between them.
    const auto made = test_support::run(
        {.argv = {test_support::paths::make_appimage, "--runtime", test_support::paths::appimage_runtime, "--date",
                  "2026-12-20", dir.string(), output.string()}});
    if (made.status != 0)
        throw std::runtime_error("make-appimage.sh failed: " + made.out + made.err);
}

// The old and the new image: a file of several blocks edited in three places
// (a few bytes changed, a run inserted, a line near the end), a file left as
// it was, and a small file in a fragment changed. `other` is a third image
// whose tool was edited otherwise, as a release the map was not made against.
class FileDelta : public ::testing::Test {
protected:
    // Runs once for FileDelta and once more for FileDeltaThatDoesNotApply, which inherits it, so
    // the images, maps and key are made anew for each suite.
    static void SetUpTestSuite()
    {
        // Leaves the shared pointers null. SetUp tests the same condition and skips, so no test
        // body reaches them; the two checks must stay alike.
        if (!fs::exists(test_support::paths::appimage_runtime))
            return;
        dir_ = new test_support::TempDir();
        Tree old_tree{.tool = words(700'000, 1), .kept = words(300'000, 2), .small = "small, old\n"};
        Tree new_tree = old_tree;
        // This replacement keeps the length: the text is exactly 20 bytes, as the one near the end
        // is exactly 30.
        new_tree.tool.replace(100'000, 20, "twenty changed bytes");
        // Everything after this point shifts by 3000 bytes, and the tool grows from 700,000 to
        // 703,000. The next offset therefore counts in the lengthened text.
        new_tree.tool.insert(400'000, words(3000, 3));
        new_tree.tool.replace(690'000, 30, "a line near the end, rewritten");
        new_tree.small = "small, new\n";
        Tree other_tree = old_tree;
        other_tree.tool.replace(50'000, 10, "other edit");
        make_image(*dir_ / "old", old_tree, *dir_ / "old.AppImage");
        make_image(*dir_ / "new", new_tree, *dir_ / "new.AppImage");
        make_image(*dir_ / "other", other_tree, *dir_ / "other.AppImage");
        // Both maps describe the same new image and differ only in --delta-from, which makes the
        // plain one the baseline for the delta one.
        for (const char* map : {"delta", "plain"}) {
            std::vector<std::string> argv = {
                test_support::paths::release_tool, "blockmap", "--package",
                (*dir_ / "new.AppImage").string(), "--output", (*dir_ / (std::string(map) + ".blockmap")).string()};
            if (map == std::string("delta"))
                argv.insert(argv.end(), {"--delta-from", (*dir_ / "old.AppImage").string()});
            const auto written = test_support::run({.argv = argv});
            if (written.status != 0)
                throw std::runtime_error("tallyvox-release blockmap failed: " + written.out + written.err);
            // Kept to explain failures: the tests append it to their messages about the recipe's
            // contents.
            if (map == std::string("delta"))
                tool_output_ = new std::string(written.out);
        }
        old_ = new std::vector<std::uint8_t>(bytes_of(test_support::read_existing_file(*dir_ / "old.AppImage")));
        new_ = new std::vector<std::uint8_t>(bytes_of(test_support::read_existing_file(*dir_ / "new.AppImage")));
        key_ = new MinisignKey();
        // Signed over the new image, which is the package served in every test, whatever map goes
        // with it.
        signature_ = new std::string(key_->signature_base64(*new_));
        // Rounds up to whole blocks of 131072 bytes: (703,000 + 131,071) / 131,072 gives 6, the
        // last one holding 47,640 bytes.
        tool_blocks_ = (new_tree.tool.size() + 131071) / 131072;
    }
    // After an early return from SetUpTestSuite the pointers are null, and delete does nothing
    // with them. When the next suite starts, its own set-up assigns them again.
    static void TearDownTestSuite()
    {
        delete dir_;
        delete old_;
        delete new_;
        delete key_;
        delete signature_;
        delete tool_output_;
    }

    // Skipping here, rather than in each test, keeps the body from running at all.
    void SetUp() override
    {
        if (!fs::exists(test_support::paths::appimage_runtime))
            GTEST_SKIP() << "the AppImage runtime is not built here (see scripts/deps/appimage.txt)";
        test_support::trust_test_ca();
        // A proxy named in the environment could otherwise come between the downloader and the
        // local test server.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"})
            unsetenv(name);
    }

    // Reads a map the release tool wrote. ASSERT needs a function returning void, so a failed read
    // is recorded with EXPECT and an empty map goes back for the caller's own checks to trip over.
    static update::BlockMap map(const char* name)
    {
        auto read = update::decode_blockmap(
            bytes_of(test_support::read_existing_file(*dir_ / (std::string(name) + ".blockmap"))));
        EXPECT_TRUE(read) << read.error();
        return read.value_or(update::BlockMap{});
    }

    // Decodes the genuine recipe against the real sizes of both images. The tests use it as it is
    // or damage a copy of it.
    static update::DeltaRecipe recipe()
    {
        auto read = update::decode_file_delta(map("delta").file_delta,
                                              {.installed_size = old_->size(), .package_length = new_->size()});
        EXPECT_TRUE(read) << read.error();
        return read.value_or(update::DeltaRecipe{});
    }

    // Serves the new image with the map `blockmap` (bytes), and offers it to an
    // installation of `installed`.
    update::OfferedUpdate offered(std::optional<TestServer>& server, std::span<const std::uint8_t> blockmap,
                                  const fs::path& installed)
    {
        test_support::write_file(scratch_ / "served.blockmap",
                                 std::string_view(reinterpret_cast<const char*>(blockmap.data()), blockmap.size()));
        // The update works on a copy, which leaves the suite's shared image alone. Overwriting is
        // needed because one test calls update_with twice with the same scratch_ directory.
        fs::copy_file(installed, scratch_ / "Tallyvox.AppImage", fs::copy_options::overwrite_existing);
        // The server is placed in the caller's optional so that it outlives this function and
        // still answers while the update downloads.
        server.emplace(test_support::ServerOptions{
            .routes = {{"/pkg", {{"bodyFile", (*dir_ / "new.AppImage").string()}, {"ranges", true}}},
                       {"/pkg.blockmap", {{"bodyFile", (scratch_ / "served.blockmap").string()}}}}});
        return test_support::offered_update({.url = server->url("/pkg"),
                                             .blockmap_url = server->url("/pkg.blockmap"),
                                             .signature = *signature_,
                                             .pubkey = key_->pubkey_base64(),
                                             .installed = scratch_ / "Tallyvox.AppImage"});
    }

    // What an update produced. An empty fallback means that on_fallback was not called with a
    // reason.
    struct Updated {
        std::vector<std::uint8_t> package;
        update::AssembleReport report;
        std::string fallback;
    };
    Updated update_with(std::span<const std::uint8_t> blockmap, const fs::path& installed)
    {
        // Declared ahead of the download and destroyed on return, so the server runs for the whole
        // of it.
        std::optional<TestServer> server;
        Updated out;
        // The report is filled in through the pointer while the download runs, and the callback
        // stores the reason for a fallback.
        auto got = update::download_update(
            offered(server, blockmap, installed), nullptr, nullptr,
            {.on_fallback = [&](std::string_view why) { out.fallback = why; }, .report = &out.report});
        EXPECT_TRUE(got) << got.error().message;
        // After an error the package stays empty, so the caller's comparison with the new image
        // fails as well.
        if (got)
            out.package = std::move(*got);
        return out;
    }

    // Swaps only the delta section of the genuine map and encodes it again. The chunk list stays
    // true to the new image, so any effect on the update comes from the recipe.
    static std::vector<std::uint8_t> with_recipe(const update::DeltaRecipe& changed)
    {
        auto m = map("delta");
        m.file_delta = update::encode_file_delta_section(changed);
        return update::encode_blockmap(m);
    }

    // GoogleTest builds a fresh fixture object for each test, so this directory is private to one
    // test, while the static members below are shared by the suite.
    test_support::TempDir scratch_;
    static inline test_support::TempDir* dir_ = nullptr;
    static inline std::vector<std::uint8_t>* old_ = nullptr;
    static inline std::vector<std::uint8_t>* new_ = nullptr;
    static inline MinisignKey* key_ = nullptr;
    static inline std::string* signature_ = nullptr;
    static inline std::string* tool_output_ = nullptr;
    static inline std::size_t tool_blocks_ = 0;
};

// Works without a server: the recipe and the old image's bytes alone must yield blocks identical
// to those in the new image.
TEST_F(FileDelta, the_release_tool_s_map_rebuilds_every_block_of_the_changed_file_from_the_old_image)
{
    // The tool's two maps of the same image, made with and without --delta-from.
    const auto with = map("delta");
    const auto without = map("plain");
    ASSERT_FALSE(with.file_delta.empty()) << *tool_output_;
    EXPECT_TRUE(without.file_delta.empty());
    // The chunk list is the same with the section after it: readers of the
    // chunk list alone take the map as it is.
    EXPECT_EQ(with.chunks, without.chunks);

    const auto read = recipe();
    ASSERT_EQ(read.files.size(), 1u) << "the tool only: kept.txt is unchanged, small.txt lies in a fragment";
    EXPECT_EQ(read.level, 15);
    EXPECT_EQ(read.block_size, 131072u);
    // One entry for each of the tool's six blocks, including those without an edit: the recipe
    // covers the whole file and not just the changed parts.
    EXPECT_EQ(read.files[0].blocks.size(), tool_blocks_) << *tool_output_;
    const auto rebuilt = update::rebuild_blocks(read, *old_);
    ASSERT_EQ(rebuilt.size(), tool_blocks_);
    std::uint64_t rebuilt_bytes = 0;
    for (const auto& block : rebuilt) {
        // Must come before the comparison, which reads the new image from block.position for as
        // many bytes as the block has.
        ASSERT_LE(block.position + block.bytes.size(), new_->size());
        EXPECT_TRUE(std::equal(block.bytes.begin(), block.bytes.end(), new_->begin() + block.position))
            << "the block at " << block.position << " is the new image's";
        rebuilt_bytes += block.bytes.size();
    }
    // The patches must be under a tenth of the bytes they rebuild.
    EXPECT_LT(read.patches.size() * 10, rebuilt_bytes) << "three edits cost a small patch";
}

TEST_F(FileDelta, an_update_with_the_deltas_fetches_far_fewer_bytes_and_assembles_the_new_image)
{
    // Runs the same update from the same old image with the plain map, to give a byte count to
    // measure the deltas against.
    const auto plain =
        update_with(bytes_of(test_support::read_existing_file(*dir_ / "plain.blockmap")), *dir_ / "old.AppImage");
    const auto delta =
        update_with(bytes_of(test_support::read_existing_file(*dir_ / "delta.blockmap")), *dir_ / "old.AppImage");
    // Comparing inside EXPECT_TRUE keeps image bytes out of the failure message.
    EXPECT_TRUE(plain.package == *new_);
    EXPECT_TRUE(delta.package == *new_) << "the installed file would be the new image byte for byte";
    EXPECT_EQ(delta.fallback, "");
    EXPECT_EQ(plain.report.chunks_rebuilt, 0u);
    // Shows that the recipe was really used; a correct package alone would not, since the plain
    // map gives one too.
    EXPECT_GT(delta.report.chunks_rebuilt, 10u);
    // The chunks of the rebuilt blocks are not fetched; what is left is the
    // edges of those blocks, the fragment and the tables.
    EXPECT_LT(delta.report.bytes_fetched * 2, plain.report.bytes_fetched)
        << delta.report.bytes_fetched << " against " << plain.report.bytes_fetched;
}

// One way in which a recipe fails to fit. The case changes the recipe, the installed image or
// both.
struct NotApplying {
    const char* name;
    const char* installed;  // the image installed
    // Called without a check for an empty function, so every case must supply one, even if it does
    // nothing.
    std::function<void(update::DeltaRecipe&)> change;
};
void PrintTo(const NotApplying& c, std::ostream* out)
{
    *out << c.name;
}

// Takes its parameter through WithParamInterface because FileDelta already derives from Test;
// TestWithParam would bring in a second Test base.
class FileDeltaThatDoesNotApply : public FileDelta, public ::testing::WithParamInterface<NotApplying> {};

TEST_P(FileDeltaThatDoesNotApply, leaves_its_chunks_to_the_range_path_and_the_update_still_assembles)
{
    auto changed = recipe();
    // The cases change files[0], so the test must stop here if the recipe has no file.
    ASSERT_EQ(changed.files.size(), 1u);
    GetParam().change(changed);
    // The section is encoded again after the change, so it is the recipe's content that fails to
    // apply and not its encoding.
    const auto updated = update_with(with_recipe(changed), *dir_ / GetParam().installed);
    EXPECT_TRUE(updated.package == *new_);
    EXPECT_EQ(updated.fallback, "") << "the range path still did it";
    // Together with the empty fallback this pins the outcome: nothing is taken from the recipe,
    // yet the update does not give up on ranges.
    EXPECT_EQ(updated.report.chunks_rebuilt, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileDeltaThatDoesNotApply,
                         ::testing::Values(
                             // The reference's hash does not match what that image holds there.
                             NotApplying{"installed_is_another_release", "other.AppImage", [](auto&) {}},
                             // Compressed again at another level, no block comes out as stored.
                             NotApplying{"another_compression_level", "old.AppImage", [](auto& r) { r.level = 3; }},
                             NotApplying{"block_hashes_that_do_not_match", "old.AppImage",
                                         [](auto& r) {
                                             // Flips one bit, which is enough to make every
                                             // block's hash differ.
                                             for (auto& block : r.files[0].blocks)
                                                 block.hash[0] ^= 1;
                                         }},
                             NotApplying{"a_damaged_patch", "old.AppImage",
                                         [](auto& r) {
                                             // Damages one byte in every 64, starting at byte 16:
                                             // in 200 bytes of patches these would be bytes 16, 80
                                             // and 144.
                                             for (std::size_t i = 16; i < r.patches.size(); i += 64)
                                                 r.patches[i] ^= 0x55;
                                         }},
                             NotApplying{"a_patch_of_another_length", "old.AppImage",
                                         [](auto& r) { r.files[0].content_size += 1; }},
                             NotApplying{"reference_blocks_moved", "old.AppImage",
                                         [](auto& r) {
                                             // Every reference block is read one byte late, so the
                                             // bytes gathered are not the ones the recipe was made
                                             // from.
                                             for (auto& block : r.files[0].reference)
                                                 block.position += 1;
                                         }},
                             // Blocks that would overlap are no blocks of a real image: one of
                             // each overlapping pair is dropped, and a chunk is only taken where
                             // its hash matches.
                             NotApplying{"blocks_placed_elsewhere", "old.AppImage",
                                         [](auto& r) {
                                             for (auto& block : r.files[0].blocks)
                                                 block.position += 7;
                                         }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A recipe made by hand, within limits of 1 MiB installed and 1 MiB package.
update::DeltaRecipe good_recipe()
{
    // The numbers have to agree with each other, as the malformed cases each break one of them. A
    // reference of 200,000 bytes needs two blocks of 131,072, and so does content of 250,000. The
    // 100 bytes of patches are a filler: these tests encode and decode the recipe but do not apply
    // it.
    update::DeltaRecipe r{.level = 15, .block_size = 131072, .files = {}, .patches = std::vector<std::uint8_t>(100, 7)};
    // Stored blocks follow one another: 1000 + 50,000 = 51,000 in the reference and 500,000 +
    // 60,000 = 560,000 in the package. Block 1 stores 118,928 bytes, which is 250,000 - 131,072,
    // all that remains of the content. Bit 24 of size_word is not part of that length.
    r.files.push_back(
        {.reference_size = 200'000,
         .reference_hash = {},
         .reference = {{.position = 1000, .size_word = 50'000}, {.position = 51'000, .size_word = 40'000}},
         .patch_offset = 0,
         .patch_length = 100,
         .content_size = 250'000,
         .blocks = {{.index = 0, .position = 500'000, .size_word = 60'000, .hash = {1}},
                    {.index = 1, .position = 560'000, .size_word = 1 << 24 | 118'928, .hash = {2}}}});
    return r;
}
// Both are 1,048,576 bytes; several malformed cases are written as this value plus or minus a
// little, so they must change with it.
constexpr update::DeltaLimits limits{.installed_size = 1 << 20, .package_length = 1 << 20};

// Also shows that good_recipe is accepted, without which a refusal in the malformed cases would
// prove nothing about the field they change.
TEST(FileDeltaFormat, a_recipe_reads_back_as_written)
{
    const auto written = update::encode_file_delta_section(good_recipe());
    auto read = update::decode_file_delta(written, limits);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, good_recipe());
}

// Each case sets one of the two functions and leaves the other null: change alters the recipe
// before it is encoded, damage alters the encoded bytes. The error is a part of the expected
// message.
struct Malformed {
    const char* name;
    std::function<void(update::DeltaRecipe&)> change;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* error;
};
void PrintTo(const Malformed& c, std::ostream* out)
{
    *out << c.name;
}

class MalformedFileDelta : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedFileDelta, is_refused_with_the_field_that_is_wrong)
{
    auto recipe = good_recipe();
    // Calling an empty std::function throws, hence the check here and for damage.
    if (GetParam().change)
        GetParam().change(recipe);
    auto section = update::encode_file_delta_section(recipe);
    if (GetParam().damage)
        GetParam().damage(section);
    auto read = update::decode_file_delta(section, limits);
    ASSERT_FALSE(read);
    // Matching the message shows that the section was refused for the intended field and not for
    // some other reason.
    EXPECT_NE(read.error().find(GetParam().error), std::string::npos) << read.error();
}

// Many values sit just past a limit: levels 0 and 23, a stored size of 131,073, a reference of 1
// MiB plus 1. Others break a sum, such as patch offset 50 + length 100 against 100 bytes of
// patches. The number in a "block 1" message is the entry's place in the list, not its index
// field: an entry given index 2 is still reported as block 1.
INSTANTIATE_TEST_SUITE_P(
    Fields, MalformedFileDelta,
    ::testing::Values(
        Malformed{"wrong_magic", nullptr, [](auto& s) { s[0] = 'X'; }, "wrong magic"},
        Malformed{"cut_inside_its_header", nullptr, [](auto& s) { s.resize(10); }, "shorter than its header"},
        Malformed{"a_recipe_longer_than_the_section", nullptr, [](auto& s) { s[11] = 0x7F; }, "runs past the section"},
        // The recipe's stream cut by a byte.
        Malformed{"a_recipe_that_does_not_decode", nullptr, [](auto& s) { --s[8]; }, "does not decode"},
        Malformed{"compression_level_zero", [](auto& r) { r.level = 0; }, nullptr, "compression level"},
        Malformed{"compression_level_beyond_zstd_s", [](auto& r) { r.level = 23; }, nullptr, "compression level"},
        Malformed{"a_block_size_that_is_no_power_of_two", [](auto& r) { r.block_size = 100'000; }, nullptr,
                  "block size"},
        Malformed{"a_block_size_beyond_the_format_s", [](auto& r) { r.block_size = 2 << 20; }, nullptr, "block size"},
        // The shell would decode the reference into memory of this size.
        Malformed{"a_reference_larger_than_the_installed_package",
                  [](auto& r) { r.files[0].reference_size = (1 << 20) + 1; }, nullptr, "reference size"},
        Malformed{"more_reference_blocks_than_its_size_has",
                  [](auto& r) { r.files[0].reference.push_back({.position = 100'000, .size_word = 10}); }, nullptr,
                  "reference block count"},
        Malformed{"a_reference_block_past_the_installed_package",
                  [](auto& r) { r.files[0].reference[1].position = (1 << 20) - 100; }, nullptr,
                  "past the installed package"},
        Malformed{"a_reference_block_larger_than_a_block", [](auto& r) { r.files[0].reference[0].size_word = 131073; },
                  nullptr, "reference block 0"},
        Malformed{"a_patch_outside_the_patches", [](auto& r) { r.files[0].patch_offset = 50; }, nullptr,
                  "patch lies outside"},
        Malformed{"an_empty_patch", [](auto& r) { r.files[0].patch_length = 0; }, nullptr, "patch lies outside"},
        // What a patch of 100 bytes can hold beyond its reference: 16 bytes a
        // byte and one block.
        Malformed{"content_larger_than_its_patch_can_make",
                  [](auto& r) { r.files[0].content_size = 200'000 + 1600 + 131072 + 1; }, nullptr, "content size"},
        Malformed{"content_larger_than_the_package",
                  [](auto& r) {
                      // Raised to the full 1 MiB so that the patch limit, now 1,048,576 + 1600 +
                      // 131,072 = 1,181,248, lies above the content size. Both limits report
                      // "content size", so otherwise this case could pass without reaching the
                      // package limit.
                      r.files[0].reference_size = 1 << 20;
                      // A reference of 1 MiB has 1,048,576 / 131,072 = 8 blocks, and the list must
                      // match that count.
                      r.files[0].reference.assign(8, {.position = 0, .size_word = 0});
                      // One byte more than the package length in limits.
                      r.files[0].content_size = (1 << 20) + 1;
                  },
                  nullptr, "content size"},
        Malformed{"blocks_out_of_order", [](auto& r) { std::swap(r.files[0].blocks[0], r.files[0].blocks[1]); },
                  nullptr, "block 1 is out of range"},
        Malformed{"a_block_beyond_the_content", [](auto& r) { r.files[0].blocks[1].index = 2; }, nullptr,
                  "block 1 is out of range"},
        Malformed{"an_empty_block", [](auto& r) { r.files[0].blocks[0].size_word = 1 << 24; }, nullptr,
                  "block 0 is out of range"},
        Malformed{"a_block_past_the_package", [](auto& r) { r.files[0].blocks[1].position = (1 << 20) - 10; }, nullptr,
                  "lies past the package"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
