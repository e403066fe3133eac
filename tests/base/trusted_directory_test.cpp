// The rule for directories that hold temporary files, on real directories
// whose owners and modes the test sets (owners other than root need root).
#include "base/trusted_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

using Reason = base::DirectoryRefusal::Reason;

// Neither id is 0, because root as an owner is judged differently. The numbers need no accounts
// behind them: chown takes any id when root calls it.
constexpr uid_t user = 4242;        // the user the rule is asked about
constexpr uid_t other_user = 4343;  // somebody else

TEST(TrustedDirectory, the_rule_for_one_directory)
{
    // The rule as the rows show it: the owner must be the user or root, and write permission for
    // group or others is accepted only on a directory that is both root's and sticky. Mode 01777
    // therefore passes for root but fails for the user, and 0775 fails for both.
    struct Row {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool trusted;
    } rows[] = {
        {"the user's, private", user, 0700, true},
        {"the user's, readable by all", user, 0755, true},
        {"root's", 0, 0755, true},
        {"root's and sticky, like /tmp", 0, 01777, true},
        {"another user's", other_user, 0700, false},
        {"another user's, even sticky", other_user, 01777, false},
        {"the user's but group-writable", user, 0775, false},
        {"the user's but writable by others", user, 0757, false},
        {"the user's, writable by all though sticky", user, 01777, false},
        {"root's and group-writable, not sticky", 0, 0775, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(base::is_trusted_directory_entry(row.owner, row.mode, user), row.trusted) << row.what;
}

// Builds real directories with chosen owners and modes below a fresh root, and removes them after
// each test.
class TrustedDirectoryOnDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, but TearDown still runs, with root
        // empty.
        if (::geteuid() != 0)
            GTEST_SKIP() << "giving directories to other users needs root";
        // A writable array, because mkdtemp replaces the six X characters in place with the name
        // it chose.
        char pattern[] = "/tmp/tvx-trusted-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;  // root's, 0700, below root's sticky /tmp
    }
    void TearDown() override
    {
        // Nothing was made if SetUp skipped or failed, so there is nothing to remove.
        if (!root.empty())
            fs::remove_all(root);
    }

    // Makes one directory and gives it the owner and mode asked for, using the owner's id as the
    // group too. Only the last component is created, so a parent such as theirs has to be made
    // before theirs/mine. The mode is set with chmod, which the umask does not touch.
    fs::path directory(const fs::path& name, uid_t owner, mode_t mode)
    {
        fs::path path = root / name;
        fs::create_directory(path);
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);  // after chown, which clears the sticky bit on some systems
        return path;
    }

    fs::path root;
};

TEST_F(TrustedDirectoryOnDisk, a_directory_counts_only_when_it_and_every_directory_above_it_do)
{
    const fs::path owned = directory("owned", user, 0700);
    const fs::path theirs = directory("theirs", other_user, 0755);
    // Would pass on its own owner and mode; only the directory above it can bring the refusal.
    const fs::path mine_in_theirs = directory("theirs/mine", user, 0700);
    const fs::path group_writable = directory("group", user, 0770);
    const fs::path sticky = directory("sticky", 0, 01777);
    // The counterpart that must pass: its parent is writable by all, but it is root's and sticky,
    // so others cannot rename or remove what the user keeps there.
    const fs::path mine_in_sticky = directory("sticky/mine", user, 0700);
    const fs::path theirs_in_sticky = directory("sticky/theirs", other_user, 0700);
    const fs::path user_sticky = directory("user-sticky", user, 01777);
    // Both links lie in a directory that is itself accepted, so the verdict depends on their
    // targets.
    fs::create_directory_symlink(theirs, owned / "link-to-theirs");
    fs::create_directory_symlink(mine_in_sticky, owned / "link-to-mine");
    std::ofstream(owned / "file") << "x";

    struct Row {
        const char* what;
        fs::path directory;
        // When this is set, the text and reason below are not looked at.
        std::optional<fs::path> canonical;  // trusted, as this path; else refused
        const char* text = "";              // part of the refusal's text
        Reason reason = Reason::Unresolvable;
    } rows[] = {
        {"owned by the user", owned, owned},
        {"root's", root, root},
        {"another user's", theirs, std::nullopt, "belongs to another user", Reason::OtherOwner},
        {"the user's, inside another user's", mine_in_theirs, std::nullopt, "theirs` belongs to another user",
         Reason::OtherOwner},
        {"group-writable", group_writable, std::nullopt, "is writable by others", Reason::WritableByOthers},
        {"root's and sticky", sticky, sticky},
        {"the user's, inside root's sticky one", mine_in_sticky, mine_in_sticky},
        {"another user's, inside root's sticky one", theirs_in_sticky, std::nullopt, "belongs to another user",
         Reason::OtherOwner},
        {"sticky but the user's, writable by all", user_sticky, std::nullopt, "is writable by others",
         Reason::WritableByOthers},
        // A link is judged by where it leads.
        {"a link of the user's to another user's", owned / "link-to-theirs", std::nullopt, "belongs to another user",
         Reason::OtherOwner},
        {"a link of the user's to the user's", owned / "link-to-mine", mine_in_sticky},
        {"missing", root / "gone", std::nullopt, "gone`: ", Reason::Unresolvable},
        {"a file", owned / "file", std::nullopt, "is not a directory", Reason::NotADirectory},
    };
    // For the user's directory inside another user's, the expected text starts with theirs, so the
    // message must name the directory above that caused the refusal and not the one asked about.
    for (const Row& row : rows) {
        auto verdict = base::trusted_directory(row.directory, user);
        if (row.canonical) {
            ASSERT_TRUE(verdict.has_value()) << row.what << ": " << verdict.error().text;
            // The answer is the resolved path: link-to-mine must come back as sticky/mine.
            // Comparing with the paths as built presumes that /tmp is not itself a symbolic link.
            EXPECT_EQ(*verdict, *row.canonical) << row.what;
        } else {
            ASSERT_FALSE(verdict.has_value()) << row.what << " was taken as " << *verdict;
            EXPECT_NE(verdict.error().text.find(row.text), std::string::npos)
                << row.what << ": " << verdict.error().text;
            // The reason is checked apart from the text, since callers can branch on it without
            // reading the message.
            EXPECT_EQ(verdict.error().reason, row.reason) << row.what;
        }
    }
}

TEST_F(TrustedDirectoryOnDisk, a_relative_path_is_made_absolute)
{
    const fs::path owned = directory("owned", user, 0700);
    const fs::path before = fs::current_path();
    fs::current_path(root);
    auto verdict = base::trusted_directory("owned", user);
    // Restored before the assertion, which would otherwise leave the process in a directory that
    // TearDown removes.
    fs::current_path(before);
    ASSERT_TRUE(verdict.has_value()) << verdict.error().text;
    // The relative name is resolved against the working directory at the time of the call.
    EXPECT_EQ(*verdict, owned);
}

}  // namespace
