// The path service's lexical operations.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/core_services.h"

namespace {

// Runs one table of paths through four string-only path operations, then checks join separately.
// normalize resolves dot segments while dirname keeps them: "a/./b/../c" gives "a/c" from one and
// "a/./b/.." from the other.
TEST(PathLexical, works_like_posix_paths)
{
    namespace lexical = platform::lexical;
    struct Row {
        const char* path;
        const char* base;
        const char* dir;
        const char* ext;  // nullptr: none
        const char* normal;
    };
    const Row rows[] = {
        {"/home/u/notes.txt", "notes.txt", "/home/u", "txt", "/home/u/notes.txt"},
        {"/home/u/dir/", "dir", "/home/u", nullptr, "/home/u/dir"},
        {"/", "", "/", nullptr, "/"},
        {"//", "", "/", nullptr, "/"},
        {"file", "file", ".", nullptr, "file"},
        {"", "", ".", nullptr, "."},
        {".bashrc", ".bashrc", ".", nullptr, ".bashrc"},
        {"a/b.tar.gz", "b.tar.gz", "a", "gz", "a/b.tar.gz"},
        {"a/./b/../c", "c", "a/./b/..", nullptr, "a/c"},
        {"../x/../../y", "y", "../x/../..", nullptr, "../../y"},
        {"/../etc", "etc", "/..", nullptr, "/etc"},
        {"name.", "name.", ".", nullptr, "name."},
        {"/a//b///", "b", "/a", nullptr, "/a/b"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(lexical::basename(r.path), r.base) << r.path;
        EXPECT_EQ(lexical::dirname(r.path), r.dir) << r.path;
        // A null ext must become nullopt first, since a std::string cannot be built from a null
        // pointer.
        EXPECT_EQ(lexical::extname(r.path), r.ext ? std::optional<std::string>(r.ext) : std::nullopt) << r.path;
        EXPECT_EQ(lexical::normalize(r.path), r.normal) << r.path;
    }
    // The empty piece adds nothing and ".." cancels "u", leaving /home/v/w.txt. A later piece with
    // a leading slash does not restart the path, so "a" and "/b" give "a/b".
    EXPECT_EQ(lexical::join({"/home", "u", "", "../v", "w.txt"}), "/home/v/w.txt");
    EXPECT_EQ(lexical::join({}), ".");
    EXPECT_EQ(lexical::join({"a", "/b"}), "a/b");
}

}  // namespace
