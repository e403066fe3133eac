/*
 * Checks that base::TempDirectory makes a private directory and ties its life to the owning
 * object. The fixture makes one such directory as a playground, and the tests create others inside
 * it, so whatever they leave behind goes when the fixture does. Ownership is followed through
 * scope exit, assignment, moving and keep().
 */
#include "base/temp_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A private place for the directories under test, itself removed at the end.
class TempDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto made = base::TempDirectory::make(fs::temp_directory_path(), "tvx-base-test-");
        ASSERT_TRUE(made) << made.error();
        root.emplace(std::move(*made));
    }

    // Empty until SetUp has run. GoogleTest builds a new fixture for each test, so no test sees
    // another's directories.
    std::optional<base::TempDirectory> root;
};

TEST_F(TempDirectoryTest, is_private_below_the_location_and_named_by_the_prefix)
{
    auto made = base::TempDirectory::make(root->path(), "tallyvox-x-");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->path().parent_path(), root->path());
    EXPECT_TRUE(made->path().filename().string().starts_with("tallyvox-x-"));
    struct stat st {};
    ASSERT_EQ(::stat(made->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
    // exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(TempDirectoryTest, goes_with_its_contents_when_dropped_or_assigned_over_unless_kept)
{
    fs::path dropped, replaced, kept;
    {
        auto first = base::TempDirectory::make(root->path(), "a-").value();
        dropped = first.path();
        fs::create_directories(dropped / "inner");
        std::ofstream(dropped / "inner" / "file") << "x";

        auto second = base::TempDirectory::make(root->path(), "b-").value();
        replaced = second.path();
        // The assignment removes the b- directory at once and takes over the c- one.
        second = base::TempDirectory::make(root->path(), "c-").value();
        EXPECT_FALSE(fs::exists(replaced));
        // A moved-from directory removes nothing.
        base::TempDirectory moved = std::move(second);
        EXPECT_TRUE(fs::exists(moved.path()));

        auto third = base::TempDirectory::make(root->path(), "d-").value();
        kept = third.path();
        third.keep();
    }
    EXPECT_FALSE(fs::exists(dropped));
    EXPECT_TRUE(fs::is_directory(kept));
    // Just the kept d- directory may be left; this also shows that the c- one went with its last
    // owner.
    EXPECT_EQ(std::distance(fs::directory_iterator(root->path()), fs::directory_iterator()), 1);
}

TEST_F(TempDirectoryTest, a_missing_location_gives_the_errno_value)
{
    auto made = base::TempDirectory::make(root->path() / "missing", "x-");
    ASSERT_FALSE(made);
    // The error is the plain errno number, not a message.
    EXPECT_EQ(made.error(), ENOENT);
}

}  // namespace
