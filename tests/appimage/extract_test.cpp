// The AppImage's own options: --appimage-extract (whole tree, by pattern, and
// refusing entries that would land outside), --appimage-offset, --appimage-help,
// and damaged or truncated images.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>

#include "tests/appimage/support.h"

namespace appimage_test {
namespace {

// One entry of a directory tree as the comparisons see it. The defaulted equality lets two whole
// trees be compared as maps, so a difference in type, permissions, bytes or link target fails the
// test, while owners and timestamps play no part.
struct Node {
    char type;  // 'd', 'f', 'l'
    // The permission bits with setuid, setgid and sticky (mask 07777). It stays 0 for a link, so a
    // link is compared by its target alone.
    unsigned mode;
    std::string content;  // file bytes or link target
    bool operator==(const Node&) const = default;
};

// Every entry below `root` by relative path.
std::map<std::string, Node> tree_of(const fs::path& root)
{
    // The map keeps paths sorted, so the result does not depend on the order in which the file
    // system lists a directory.
    std::map<std::string, Node> tree;
    // By default this iterator does not descend through links to directories, so such a link
    // becomes a single 'l' node. The root itself is not visited; a test that cares about its mode
    // has to check it separately.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto relative = fs::relative(it->path(), root).string();
        struct stat st;
        // lstat describes the link itself. With stat a link would be recorded as whatever it
        // points to, and the S_ISLNK branch would not be reached.
        lstat(it->path().c_str(), &st);
        const unsigned mode = st.st_mode & 07777;
        if (S_ISLNK(st.st_mode))
            tree[relative] = {'l', 0, fs::read_symlink(it->path()).string()};
        else if (S_ISDIR(st.st_mode))
            tree[relative] = {'d', mode, ""};
        else
            tree[relative] = {'f', mode, read_file(it->path())};
    }
    return tree;
}

// Names come out in the map's sorted order, so the expected lists in the tests must be written
// sorted too.
std::vector<std::string> names_of(const std::map<std::string, Node>& tree)
{
    std::vector<std::string> names;
    for (const auto& [name, node] : tree)
        names.push_back(name);
    return names;
}

class AppImageOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the image is packed from the finished AppDir, and the work directory
        // has to exist before a command is started in it.
        make_appdir(appdir, "first");
        make_appimage(appdir, image);
        fs::create_directories(work);
    }

    // Extraction creates squashfs-root in the current directory, so running from `work` keeps the
    // result inside the scratch directory and lets the tests find it at a known path.
    Outcome in_work(std::vector<std::string> argv) { return run({.argv = std::move(argv), .cwd = work}); }

    // Must stay the first member: the paths below are initialised from it, and members are
    // initialised in declaration order.
    Scratch scratch;
    fs::path appdir = scratch / "AppDir";
    fs::path image = scratch / "Tallyvox.AppImage";
    fs::path work = scratch / "work";
};

TEST_F(AppImageOptions, extract_gives_a_tree_equal_to_the_appdir)
{
    const auto outcome = in_work({image.string(), "--appimage-extract"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(tree_of(work / "squashfs-root"), tree_of(appdir));
    EXPECT_NE(outcome.out.find("squashfs-root/usr/bin/tool\n"), std::string::npos) << outcome.out;
    // tree_of leaves out the root, so its permissions are compared here.
    EXPECT_EQ(fs::status(work / "squashfs-root").permissions(), fs::status(appdir).permissions());

    // Again over the existing tree (with its read-only directory): files are
    // replaced, nothing fails.
    const auto again = in_work({image.string(), "--appimage-extract"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(tree_of(work / "squashfs-root"), tree_of(appdir));
}

TEST_F(AppImageOptions, extract_with_a_pattern_takes_matching_entries_and_their_directories)
{
    // The expected list reaches several levels below usr/lib, so the single star has to take in
    // whole subtrees and not just one path component. The parents usr and usr/lib are created as
    // well, while usr/bin must stay absent.
    const auto outcome = in_work({image.string(), "--appimage-extract", "usr/lib/*"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(
        names_of(tree_of(work / "squashfs-root")),
        (std::vector<std::string>{
            "usr", "usr/lib", "usr/lib/Tallyvox", "usr/lib/Tallyvox/resources", "usr/lib/Tallyvox/resources/runtime",
            "usr/lib/Tallyvox/resources/runtime/blob.bin", "usr/lib/Tallyvox/resources/runtime/server.js",
            "usr/lib/Tallyvox/resources/runtime/sparse.bin", "usr/lib/Tallyvox/resources/tool-link"}));
    EXPECT_EQ(read_file(work / "squashfs-root/usr/lib/Tallyvox/resources/runtime/server.js"), "// first\n");

    // Without this removal the entries from the first pattern would still be there and would show
    // up in the second listing.
    fs::remove_all(work / "squashfs-root");
    ASSERT_EQ(in_work({image.string(), "--appimage-extract", "*.desktop"}).status, 0);
    EXPECT_EQ(names_of(tree_of(work / "squashfs-root")), std::vector<std::string>{"tallyvox.desktop"});
}

TEST_F(AppImageOptions, extract_refuses_to_write_through_a_link_that_leads_outside)
{
    // A tree left by an earlier, hostile image: "usr" points out of squashfs-root.
    fs::create_directories(work / "squashfs-root");
    fs::create_directories(scratch / "outside");
    // The link target exists and is empty, so writing through the link would succeed if it were
    // attempted, and anything found in `outside` afterwards is proof that it was.
    fs::create_directory_symlink(scratch / "outside", work / "squashfs-root/usr");
    const auto outcome = in_work({image.string(), "--appimage-extract"});
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find("refusing"), std::string::npos) << outcome.err;
    // Counting line breaks pins the message to exactly one line, so a refusal must not be followed
    // by further errors for the remaining entries.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_TRUE(fs::is_empty(scratch / "outside"));

    // squashfs-root itself a link: refused as well.
    fs::remove_all(work / "squashfs-root");
    // The remove_all before this deletes the usr link without following it, so `outside` itself
    // survives and can serve as the target again.
    fs::create_directory_symlink(scratch / "outside", work / "squashfs-root");
    EXPECT_NE(in_work({image.string(), "--appimage-extract"}).status, 0);
    EXPECT_TRUE(fs::is_empty(scratch / "outside"));
}

// Images that mksquashfs cannot make: made from a plain tree with uncompressed
// tables, then an entry name patched in place in the directory table.
class CraftedImage : public AppImageOptions {
protected:
    // The image of `tree`, with `patch` applied to the SquashFS bytes.
    fs::path craft(const fs::path& tree, const std::function<void(std::string&)>& patch)
    {
        const fs::path squashfs = scratch / "crafted.sqfs";
        fs::remove(squashfs);
        // The -noI, -noD, -noF and -noX switches store inodes, data, fragments and ids
        // uncompressed, which leaves entry names as plain bytes that can be searched and
        // overwritten. The superblock still names a compressor, hence -comp.
        const auto made =
            run({.argv = {"/usr/bin/mksquashfs", tree.string(), squashfs.string(), "-root-owned", "-noappend", "-comp",
                          "zstd", "-noI", "-noD", "-noF", "-noX", "-no-xattrs", "-quiet", "-no-progress"}});
        // This is EXPECT because gtest's ASSERT macros return without a value, which does not
        // compile in a function that returns a path. unique_position is bound by the same rule.
        EXPECT_EQ(made.status, 0) << made.err;
        std::string bytes = read_file(squashfs);
        patch(bytes);
        const fs::path crafted = scratch / "crafted.AppImage";
        // The SquashFS bytes follow the runtime directly, so the image starts at an offset equal
        // to the size of the runtime file.
        write_text(crafted, read_file(test_support::paths::appimage_runtime) + bytes, 0755);
        return crafted;
    }

    // `patched` must be as long as `name`. The entry stores its name's length and later structures
    // are found by position, so a longer or shorter replacement would shift them and damage the
    // image in a way the test does not intend.
    fs::path craft(const fs::path& tree, const std::string& name, const std::string& patched)
    {
        return craft(tree, [&](std::string& bytes) {
            const auto at = unique_position(bytes, name);
            bytes.replace(at, name.size(), patched);
        });
    }

    static std::size_t unique_position(const std::string& bytes, const std::string& name)
    {
        const auto at = bytes.find(name);
        EXPECT_NE(at, std::string::npos) << "the directory table is compressed";
        // File contents are uncompressed too, so a name that also occurs in a file would be
        // ambiguous and the patch could land in data instead of the directory table.
        EXPECT_EQ(bytes.find(name, at + 1), std::string::npos) << name << " is not unique";
        return at;
    }
};

TEST_F(CraftedImage, extract_refuses_an_entry_named_to_leave_the_destination)
{
    const fs::path tree = scratch / "Crafted";
    write_text(tree / "AppRun", "#!/bin/sh\n", 0755);
    // The placeholder has ten bytes, the same as "../escaped" which replaces it.
    write_text(tree / "ZZZZZZZZZZ", "escaped\n");
    const auto crafted = craft(tree, "ZZZZZZZZZZ", "../escaped");

    const auto outcome = in_work({crafted.string(), "--appimage-extract"});
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find("refusing"), std::string::npos) << outcome.err;
    // Joined to work/squashfs-root, the patched name resolves to work/escaped. The next check
    // covers a path that climbs one level further.
    EXPECT_FALSE(fs::exists(work / "escaped"));
    EXPECT_FALSE(fs::exists(scratch / "escaped"));
}

// A link to a directory outside, then a directory of the same name with a file:
// writing the file must not go through the link.
TEST_F(CraftedImage, extract_refuses_a_directory_that_its_own_link_shadows)
{
    const fs::path tree = scratch / "Crafted";
    fs::create_directories(scratch / "outside");
    write_text(tree / "AppRun", "#!/bin/sh\n", 0755);
    // The two names differ just in their last letter, so the link sorts directly before the
    // directory. Patching B to A then gives one directory two entries of the same name, the link
    // first.
    fs::create_directory_symlink(scratch / "outside", tree / "SHADOWXXXA");
    write_text(tree / "SHADOWXXXB/planted", "planted\n");
    const auto crafted = craft(tree, "SHADOWXXXB", "SHADOWXXXA");

    // Both a full extraction and one by pattern are tried, since the pattern selects the link and
    // the directory alike.
    for (auto argv : {std::vector<std::string>{crafted.string(), "--appimage-extract"},
                      {crafted.string(), "--appimage-extract", "SHADOW*"}}) {
        // The previous round may have left the extracted link behind. Starting from nothing makes
        // the refusal depend on the image's own link and not on a leftover one.
        fs::remove_all(work / "squashfs-root");
        const auto outcome = in_work(argv);
        EXPECT_NE(outcome.status, 0);
        EXPECT_NE(outcome.err.find("refusing"), std::string::npos) << outcome.err;
        EXPECT_TRUE(fs::is_empty(scratch / "outside"));
    }
    // The extract-and-run path writes with the same code.
    const auto ran = run(
        {.argv = {crafted.string()},
         .environment = with({{"APPIMAGE_EXTRACT_AND_RUN", "1"}, {"XDG_CACHE_HOME", (scratch / "cache").string()}})});
    EXPECT_NE(ran.status, 0);
    EXPECT_TRUE(fs::is_empty(scratch / "outside"));
    // is_empty throws if the path does not exist, so this also requires that the cache directory
    // was created before the extraction was refused.
    EXPECT_TRUE(fs::is_empty(scratch / "cache/tallyvox/appimage"))
        << "a refused extraction left its temporary directory";
}

TEST_F(AppImageOptions, offset_is_the_size_of_the_runtime_and_the_image_starts_there)
{
    const auto outcome = in_work({image.string(), "--appimage-offset"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto offset = fs::file_size(test_support::paths::appimage_runtime);
    EXPECT_EQ(outcome.out, std::to_string(offset) + "\n");
    // "hsqs" is the SquashFS magic as it lies on disk in little-endian order, so finding it at the
    // printed offset shows that the number really points at the image.
    EXPECT_EQ(read_file(image).substr(offset, 4), "hsqs");
    EXPECT_EQ(fs::status(image).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

TEST_F(AppImageOptions, appimage_made_by_the_cmake_function_runs_and_extracts)
{
    EXPECT_EQ(fs::status(test_support::paths::fixture_appimage).permissions() & fs::perms::all,
              static_cast<fs::perms>(0755));
    // The argument x has to come back in the output, which shows that the runtime hands the
    // command line on to the packed program.
    const auto ran = run(
        {.argv = {test_support::paths::fixture_appimage, "x"},
         .environment = with({{"APPIMAGE_EXTRACT_AND_RUN", "1"}, {"XDG_CACHE_HOME", (scratch / "cache").string()}})});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "fixture x\n");
    ASSERT_EQ(in_work({test_support::paths::fixture_appimage, "--appimage-extract"}).status, 0);
    EXPECT_EQ(read_file(work / "squashfs-root/usr/share/fixture.txt"), "made by tallyvox_make_appimage\n");
}

TEST_F(AppImageOptions, help_names_the_options_and_unknown_ones_are_refused)
{
    const auto help = in_work({image.string(), "--appimage-help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--appimage-extract", "--appimage-offset", "--appimage-help"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    const auto unknown = in_work({image.string(), "--appimage-frobnicate"});
    EXPECT_NE(unknown.status, 0);
    EXPECT_NE(unknown.err.find("--appimage-frobnicate"), std::string::npos);
}

// Each damaged file fails fast with one line on standard error; the CTest
// time-out catches a hang.
TEST_F(AppImageOptions, damaged_or_truncated_images_give_one_line_and_a_failure_status)
{
    const std::string whole = read_file(image);
    const auto offset = fs::file_size(test_support::paths::appimage_runtime);
    // mksquashfs pads the image; what counts is the length its superblock gives.
    std::uint64_t used = 0;
    // The superblock holds the used length as a 64-bit little-endian number at byte 40. It is
    // copied out because that position in the string need not be aligned for a direct read.
    std::memcpy(&used, whole.data() + offset + 40, sizeof used);
    ASSERT_GT(used, 0u);
    // The cuts below are computed from `used`, not from the file size: removing the last byte of
    // the file might take away mere padding and leave a complete image.
    ASSERT_LE(offset + used, whole.size());
    std::string bad_magic = whole;
    bad_magic[offset] = 'X';
    // Eight bytes of 0x7f read as 0x7f7f7f7f7f7f7f7f, which is far beyond the file yet still
    // positive when taken as a signed 64-bit offset.
    std::string bad_tables = whole;
    // The superblock's table pointers (inode table start) aimed past the end.
    for (int i = 0; i < 8; ++i)
        bad_tables[offset + 64 + static_cast<std::size_t>(i)] = '\x7f';
    const struct {
        const char* name;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"cut in the middle", whole.substr(0, offset + used / 2), "truncated"},
        {"cut one byte short", whole.substr(0, offset + used - 1), "truncated"},
        {"runtime only", whole.substr(0, offset), "truncated"},
        {"not SquashFS", bad_magic, "damaged"},
        {"tables out of range", bad_tables, "damaged"},
    };
    // Data right after the superblock scrambled: the tables are fine, the
    // contents are not, which only extraction (or reading a file) notices.
    std::string bad_contents = whole;
    // The superblock is 96 bytes long, so this starts at the first byte after it. For i from 0 to
    // 63 the expression gives 64 different values between 0x40 and 0x7f, for example 0x5a for i =
    // 0 and 0x5b for i = 1.
    for (std::size_t i = 0; i < 64; ++i)
        bad_contents[offset + 96 + i] = static_cast<char>(0x5a ^ i);
    const fs::path file = scratch / "broken.AppImage";
    write_text(file, bad_contents, 0755);
    const auto contents = run({.argv = {file.string(), "--appimage-extract"}, .cwd = work});
    EXPECT_NE(contents.status, 0);
    EXPECT_NE(contents.err.find("damaged"), std::string::npos) << contents.err;
    EXPECT_EQ(std::count(contents.err.begin(), contents.err.end(), '\n'), 1) << contents.err;
    // Whatever the failed extraction wrote must go, because the loop below asserts that
    // squashfs-root/AppRun does not exist.
    fs::remove_all(work / "squashfs-root");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(file, c.bytes, 0755);
        // A plain start and an extraction both have to detect the damage, with the same word in
        // the message.
        for (auto argv : {std::vector<std::string>{file.string()}, {file.string(), "--appimage-extract"}}) {
            const auto started = std::chrono::steady_clock::now();
            const auto outcome =
                run({.argv = argv, .environment = with({{"APPIMAGE_EXTRACT_AND_RUN", ""}}), .cwd = work});
            EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
            EXPECT_NE(outcome.status, 0);
            EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
            EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
            EXPECT_FALSE(fs::exists(work / "squashfs-root/AppRun"));
        }
    }
}

// Holes stay holes: a file of zeros is a few bytes in the image and must not
// become gigabytes on disk. One file has data after its hole, one ends in it.
TEST_F(CraftedImage, extract_writes_holes_as_holes)
{
    const fs::path tree = scratch / "Sparse";
    write_text(tree / "AppRun", "#!/bin/sh\n", 0755);
    // 256 << 20 is 268435456 bytes, or 256 MiB, which still fits the int in which the shift is
    // computed.
    constexpr off_t hole = 256 << 20;
    const struct {
        const char* name;
        std::string head, tail;
    } files[] = {{"data-after-the-hole", "", "tail"}, {"ends-in-a-hole", "head", ""}};
    for (const auto& file : files) {
        write_text(tree / file.name, file.head);
        // Growing the file leaves a hole after the head. The first file becomes 256 MiB of hole
        // and then gets 4 bytes appended; the second has "head" at its start and ends at exactly
        // 256 MiB.
        fs::resize_file(tree / file.name, static_cast<std::uintmax_t>(hole));
        if (!file.tail.empty())
            std::ofstream(tree / file.name, std::ios::binary | std::ios::app) << file.tail;
    }
    const auto crafted = craft(tree, [](std::string&) {});
    // Compression is off, so storing the zeros as data would take about 512 MiB for the two files.
    // Staying within 1 MiB of the runtime's size shows that the image really records holes.
    EXPECT_LT(fs::file_size(crafted), fs::file_size(test_support::paths::appimage_runtime) + (1u << 20));

    const auto outcome = in_work({crafted.string(), "--appimage-extract"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const fs::path extracted = work / "squashfs-root" / file.name;
        struct stat st;
        ASSERT_EQ(stat(extracted.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, hole + static_cast<off_t>(file.tail.size()));
        // st_blocks counts units of 512 bytes actually allocated, whereas st_size includes the
        // hole.
        EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the hole was written as data";
        std::ifstream in(extracted, std::ios::binary);
        std::string head(file.head.size(), '\0'), tail(file.tail.size(), '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        // The tail starts where the hole ends. For the file that ends in its hole this is the end
        // of the file, and the read that follows asks for zero bytes.
        in.seekg(hole);
        in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
        EXPECT_EQ(head, file.head);
        EXPECT_EQ(tail, file.tail);
    }
}

// Every level holds two entries for one directory, so a walk that enters each
// mention would make 2^24 copies of the innermost file.
TEST_F(CraftedImage, extract_refuses_a_directory_that_is_named_twice_at_each_level)
{
    const fs::path tree = scratch / "Graph";
    write_text(tree / "AppRun", "#!/bin/sh\n", 0755);
    constexpr int levels = 24;
    fs::path inner = tree;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int level = 0; level < levels; ++level) {
        // Two digits at each level, such as "07", keep the names equally long, and the number
        // makes them unique in the image as unique_position requires.
        const std::string number = (level < 10 ? "0" : "") + std::to_string(level);
        const std::string kept = "L" + number + "KEPTXX", twin = "L" + number + "TWINXX";
        // The twin starts as an empty sibling directory. The descent continues through the kept
        // one, so each level gives one pair to patch.
        fs::create_directories(inner / twin);
        inner /= kept;
        fs::create_directories(inner);
        pairs.emplace_back(kept, twin);
    }
    write_text(inner / "innermost", "x\n");
    // A directory entry is: inode offset (2 bytes), inode number offset (2),
    // type (2), name size - 1 (2), then the name. The twin is made to name the
    // kept directory's inode.
    const auto crafted = craft(tree, [&](std::string& bytes) {
        for (const auto& [kept, twin] : pairs) {
            // The fixed part of an entry is 8 bytes, so it starts at the name's position minus 8,
            // and its first 4 bytes are the two inode fields. Type and name length stay as they
            // are, since both entries are directories with names of 9 bytes.
            const auto from = unique_position(bytes, kept), to = unique_position(bytes, twin);
            bytes.replace(to - 8, 4, bytes.substr(from - 8, 4));
        }
    });

    const auto started = std::chrono::steady_clock::now();
    const auto outcome = in_work({crafted.string(), "--appimage-extract"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_NE(outcome.status, 0);
    EXPECT_NE(outcome.err.find("damaged"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("more than once"), std::string::npos) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    std::size_t directories = 0;
    for (const auto& entry : fs::recursive_directory_iterator(work / "squashfs-root"))
        directories += entry.is_directory() ? 1 : 0;
    // There is one kept directory per level, so 24 is the most that can appear if no directory is
    // extracted twice.
    EXPECT_LE(directories, static_cast<std::size_t>(levels));
}

// Names are the image author's bytes: listed or quoted in an error, terminal
// controls, line breaks and malformed UTF-8 come out as \xHH, one line each.
TEST_F(CraftedImage, extract_prints_names_with_control_and_malformed_bytes_escaped)
{
    const struct {
        const char* name;
        std::string raw;  // 10 bytes, the length of the name it replaces
        // The expected text. A backslash in a name is doubled, so a name containing the characters
        // \x0a cannot be mistaken for an escaped line break. The bytes c2 9b are well-formed UTF-8
        // but encode a control character, so they are escaped too.
        std::string shown;
        bool refused;
    } cases[] = {
        {"listed", std::string("a\nb\x1b[2J\xc2\x9b\xff"), R"(a\x0ab\x1b[2J\xc2\x9b\xff)", false},
        {"quoted in the refusal", std::string("../\x1b]0;X\x07\x7f"), R"(../\x1b]0;X\x07\x7f)", true},
        {"printable UTF-8 kept", std::string("\xc3\xa9t\xc3\xa9\\.txt"), "\xc3\xa9t\xc3\xa9\\\\.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.raw.size(), 10u);
        fs::remove_all(scratch / "Names");
        fs::remove_all(work / "squashfs-root");
        write_text(scratch / "Names/AppRun", "#!/bin/sh\n", 0755);
        write_text(scratch / "Names/NAMEXXXXXX", "named\n");
        const auto crafted = craft(scratch / "Names", "NAMEXXXXXX", c.raw);
        const auto outcome = in_work({crafted.string(), "--appimage-extract"});
        // A refused name is quoted on standard error, an extracted one is listed on standard
        // output.
        const std::string& said = c.refused ? outcome.err : outcome.out;
        EXPECT_EQ(outcome.status != 0, c.refused) << outcome.err;
        EXPECT_NE(said.find(c.shown), std::string::npos) << said;
        // Both streams are checked, whichever carries the name. The cast matters where char is
        // signed: the UTF-8 bytes from 0x80 up would be negative and fail the comparison. Byte
        // 0x7f passes here and is covered by the expected text instead.
        for (const std::string* stream : {&outcome.out, &outcome.err})
            for (char byte : *stream)
                EXPECT_TRUE(byte == '\n' || static_cast<unsigned char>(byte) >= 0x20) << said;
        if (!c.refused) {
            // Escaping applies to printing alone, so the file is looked up under its raw bytes.
            EXPECT_EQ(read_file(work / "squashfs-root" / c.raw), "named\n") << "the name itself is kept";
        }
    }
}

}  // namespace
}  // namespace appimage_test
