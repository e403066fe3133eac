// Finding a program on PATH as a start would: a table over PATH values and
// what the directories hold.
#include "base/program_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/temp_directory.h"

namespace {

namespace fs = std::filesystem;

TEST(FindProgram, takes_the_first_executable_file_of_that_name_on_the_search_path)
{
    // The directories live below a fresh temporary directory that goes, with its contents, when
    // made leaves scope.
    auto made = base::TempDirectory::make(fs::temp_directory_path(), "tvx-path-test-");
    ASSERT_TRUE(made) << made.error();
    const fs::path root = made->path();
    // Writes a small script below the root, making its parents first because ofstream creates no
    // directories. The stream is a temporary and is closed by the end of its statement. The mode
    // is set outright, so the umask has no say in who may execute the file.
    auto file = [&](const fs::path& path, fs::perms perms) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n";
        fs::permissions(path, perms);
    };
    file(root / "a/tool", fs::perms(0644));  // not executable
    file(root / "b/tool", fs::perms(0755));
    file(root / "c/tool", fs::perms(0755));
    fs::create_directories(root / "d/tool");  // a directory of that name
    const std::string a = (root / "a").string(), b = (root / "b").string(), c = (root / "c").string(),
                      d = (root / "d").string();

    // A path of nullopt stands for an unset PATH, which differs from an empty one; a found of
    // nullopt means that no program may be found.
    struct Case {
        const char* name;
        std::string program;
        std::optional<std::string> path;
        std::optional<fs::path> found;
    };
    const Case cases[] = {
        {"first executable wins", "tool", a + ":" + b + ":" + c, root / "b/tool"},
        {"a directory is no program", "tool", d + ":" + c, root / "c/tool"},
        {"nowhere", "tool", a + ":" + d, std::nullopt},
        {"a missing directory is passed over", "tool", (root / "none").string() + ":" + c, root / "c/tool"},
        {"a name with a slash is taken as it is", (root / "c/tool").string(), a, root / "c/tool"},
        {"not executable as it is", (root / "a/tool").string(), c, std::nullopt},
        {"unset: the system's default search path", "sh", std::nullopt, fs::path("/bin/sh")},
        {"an empty name", "", c, std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(base::find_program(row.program, row.path), row.found);
    }

    // An empty entry is the working directory, as for posix_spawnp.
    const fs::path before = fs::current_path();
    // With c as the working directory the answer is the bare relative name, not an absolute path.
    // The file in a is not executable, so the search moves on to the empty entry.
    fs::current_path(root / "c");
    EXPECT_EQ(base::find_program("tool", a + "::" + d), fs::path("tool"));
    // An empty PATH counts as one empty entry and so names the working directory.
    EXPECT_EQ(base::find_program("tool", std::string()), fs::path("tool"));
    // The working directory belongs to the whole process, so it is put back for later tests and
    // before the tree it points into is removed.
    fs::current_path(before);
}

}  // namespace
