// The packaging step rewrites the marker in the executable file; the kind must
// follow, so it has to be read at run time and must be found exactly once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "config/marker.h"
#include "tests/support/files.h"
#include "tests/support/paths.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using test_support::read_file;
const fs::path marker_probe = test_support::paths::feed_marker_probe;

// Offsets of the prefix followed by three capital letters: what a rewriting tool looks for.
std::vector<std::size_t> marker_offsets(const std::string& bytes)
{
    std::vector<std::size_t> offsets;
    const std::string_view prefix = config::packaging_marker_prefix;
    // Each search resumes one byte after the last hit, so overlapping matches would be found too.
    // The length check comes first in the condition and keeps a prefix at the very end of the file
    // from being read past.
    for (std::size_t at = bytes.find(prefix); at != std::string::npos; at = bytes.find(prefix, at + 1)) {
        std::size_t code = at + prefix.size();
        if (code + 3 <= bytes.size() && std::isupper(static_cast<unsigned char>(bytes[code])) &&
            std::isupper(static_cast<unsigned char>(bytes[code + 1])) &&
            std::isupper(static_cast<unsigned char>(bytes[code + 2])))
            offsets.push_back(at);
    }
    return offsets;
}

// Its standard output, and its exit status when that is not 0.
std::string run(const fs::path& program)
{
    const auto outcome = test_support::run({.argv = {program.string()}, .in = test_support::Stream::inherit()});
    std::string output = outcome.out;
    if (outcome.status != 0)
        output += " (exit status " + std::to_string(outcome.status) + ")";
    return output;
}

class MarkerRewrite : public testing::Test {
protected:
    test_support::TempDir scratch_;
    fs::path dir_ = scratch_.path();
};

TEST_F(MarkerRewrite, the_executable_holds_the_marker_exactly_once)
{
    std::string bytes = read_file(marker_probe);
    auto offsets = marker_offsets(bytes);
    ASSERT_EQ(offsets.size(), 1u);
    EXPECT_EQ(bytes.substr(offsets[0], config::packaging_marker_size), "TALLYVOX_PACKAGE_FORMAT_APP");
    EXPECT_EQ(run(marker_probe), "appimage\n");
}

TEST_F(MarkerRewrite, rewriting_the_bytes_changes_the_kind)
{
    const std::string bytes = read_file(marker_probe);
    auto offsets = marker_offsets(bytes);
    ASSERT_EQ(offsets.size(), 1u);
    const std::pair<const char*, const char*> codes[] = {
        {"DEB", "deb\n"}, {"RPM", "rpm\n"}, {"MSI", "msi\n"}, {"NSS", "nsis\n"}, {"XYZ", "unknown\n"}};
    for (const auto& [code, expected] : codes) {
        std::string patched = bytes;
        patched.replace(offsets[0] + config::packaging_marker_prefix.size(), 3, code);
        fs::path copy = dir_ / (std::string("probe-") + code);
        std::ofstream(copy, std::ios::binary) << patched;
        fs::permissions(copy, fs::perms::owner_all);
        EXPECT_EQ(run(copy), expected) << code;
    }
}

}  // namespace
