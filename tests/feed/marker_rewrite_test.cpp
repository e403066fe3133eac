// The packaging step rewrites the marker in the executable file; the kind must
// follow, so it has to be read at run time and must be found exactly once.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "config/marker.h"

namespace {

namespace fs = std::filesystem;

// Binary mode matters because offsets found in these bytes are later used to patch a copy of the
// program.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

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

// Returns what the program printed. A failed start or an abnormal or non-zero exit changes that
// text, so callers need just one comparison. The single quotes protect spaces in the path, but not
// a quote character inside it.
std::string run(const fs::path& program)
{
    std::string output;
    FILE* pipe = popen(("'" + program.string() + "'").c_str(), "r");
    if (!pipe)
        return "popen failed";
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        output += " (exit status " + std::to_string(status) + ")";
    return output;
}

class MarkerRewrite : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("feed-marker-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(MarkerRewrite, the_executable_holds_the_marker_exactly_once)
{
    std::string bytes = read_file(TALLYVOX_MARKER_PROBE);
    auto offsets = marker_offsets(bytes);
    ASSERT_EQ(offsets.size(), 1u);
    EXPECT_EQ(bytes.substr(offsets[0], config::packaging_marker_size), "TALLYVOX_PACKAGE_FORMAT_APP");
    EXPECT_EQ(run(TALLYVOX_MARKER_PROBE), "appimage\n");
}

TEST_F(MarkerRewrite, rewriting_the_bytes_changes_the_kind)
{
    const std::string bytes = read_file(TALLYVOX_MARKER_PROBE);
    auto offsets = marker_offsets(bytes);
    ASSERT_EQ(offsets.size(), 1u);
    const std::pair<const char*, const char*> codes[] = {
        {"DEB", "deb\n"}, {"RPM", "rpm\n"}, {"MSI", "msi\n"}, {"NSS", "nsis\n"}, {"XYZ", "unknown\n"}};
    for (const auto& [code, expected] : codes) {
        std::string patched = bytes;
        // Replaces three bytes with three, so the file's length and everything after the marker
        // stay in place.
        patched.replace(offsets[0] + config::packaging_marker_prefix.size(), 3, code);
        fs::path copy = dir_ / (std::string("probe-") + code);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the copy. It must be closed before it is run, as Linux refuses to execute a file that is
        // open for writing.
        std::ofstream(copy, std::ios::binary) << patched;
        // A newly created file has no execute permission, so without this the copy could not be
        // started.
        fs::permissions(copy, fs::perms::owner_all);
        EXPECT_EQ(run(copy), expected) << code;
    }
}

}  // namespace
