// tallyvox-marker: rewrites the marker in place, at the same length, and
// refuses files with no marker or more than one.
#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"

namespace {

using namespace install_test;

// Runs the marker tool as a separate program on scratch copies of the install helper and judges it
// by exit status, output and the bytes of the file afterwards. Given a file alone the tool prints
// the kind, and given a kind as well it rewrites the file, so the tests use the first form to
// check the second. The expected bytes are worked out from a copy read before the first rewrite,
// independently of the tool.
Outcome marker_tool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{marker_program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

TEST(MarkerTool, rewrites_the_kind_in_place_and_changes_nothing_else)
{
    Scratch scratch;
    fs::path copy = scratch / "tallyvox";
    fs::copy_file(helper_program(), copy);
    const Bytes original = read_file(copy);
    const std::string appimage_marker = "TALLYVOX_PACKAGE_FORMAT_APP";
    auto at = std::search(original.begin(), original.end(), appimage_marker.begin(), appimage_marker.end());
    ASSERT_NE(at, original.end());
    // The prefix "TALLYVOX_PACKAGE_FORMAT_" is 24 characters long, so the three letters of the
    // kind start 24 bytes into the match.
    const std::size_t code_offset = static_cast<std::size_t>(at - original.begin()) + 24;

    Outcome shown = marker_tool({copy.string()});
    EXPECT_EQ(shown.exit_status, 0);
    EXPECT_EQ(shown.output, "appimage\n");

    struct Row {
        std::string kind;
        std::string code;
    } rows[] = {{"deb", "DEB"}, {"rpm", "RPM"}, {"appimage", "APP"}};
    // Each row rewrites what the row before it left, so the markers go from APP to DEB to RPM and
    // back to APP.
    for (const Row& row : rows) {
        Outcome rewritten = marker_tool({copy.string(), row.kind});
        ASSERT_EQ(rewritten.exit_status, 0) << rewritten.output;
        EXPECT_EQ(marker_tool({copy.string()}).output, row.kind + "\n");

        // Starting from the original each time shows that no change from an earlier row stays
        // behind.
        Bytes expected = original;
        std::copy(row.code.begin(), row.code.end(), expected.begin() + static_cast<std::ptrdiff_t>(code_offset));
        EXPECT_TRUE(read_file(copy) == expected) << row.kind << ": only the three letters may change";
    }
    EXPECT_EQ(mode_of(copy), mode_of(helper_program())) << "rewritten in place, not replaced";
}

TEST(MarkerTool, refuses_a_file_without_a_marker_or_with_more_than_one)
{
    Scratch scratch;
    fs::path none = scratch / "none";
    write_text(none, "no marker in here, only TALLYVOX_PACKAGE_FORMAT_ without a kind\n");
    Bytes twice = read_file(helper_program());
    Bytes again = twice;
    // Appending the whole program to itself gives a file with exactly two markers, provided the
    // helper holds one.
    twice.insert(twice.end(), again.begin(), again.end());
    fs::path doubled = scratch / "doubled";
    write_file(doubled, twice);

    struct Row {
        fs::path file;
        std::string expected;
    } rows[] = {
        {none, "holds no packaging marker"},
        {doubled, "holds the packaging marker 2 times"},
        {scratch / "missing", "cannot read"},
    };
    for (const Row& row : rows) {
        // Both forms must refuse, the one that only reads and the one that would write.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{row.file.string()}, std::vector<std::string>{row.file.string(), "deb"}}) {
            Outcome outcome = marker_tool(args);
            EXPECT_NE(outcome.exit_status, 0) << row.file;
            EXPECT_NE(outcome.output.find(row.expected), std::string::npos) << outcome.output;
            // The first line feed being the last byte means the message is a single finished line.
            EXPECT_EQ(outcome.output.find('\n'), outcome.output.size() - 1) << "one line: " << outcome.output;
        }
    }
    EXPECT_EQ(read_file(doubled), twice) << "a refused file is not changed";
}

TEST(MarkerTool, refuses_an_unknown_kind)
{
    Scratch scratch;
    fs::path copy = scratch / "tallyvox";
    fs::copy_file(helper_program(), copy);
    Outcome outcome = marker_tool({copy.string(), "msi"});
    EXPECT_NE(outcome.exit_status, 0);
    EXPECT_NE(outcome.output.find("unknown kind `msi`"), std::string::npos) << outcome.output;
    // The refused kind must leave the old marker readable.
    EXPECT_EQ(marker_tool({copy.string()}).output, "appimage\n");
}

}  // namespace
