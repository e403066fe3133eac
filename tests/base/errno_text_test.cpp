/*
 * Checks the plain, prefixed and numbered forms of an errno message; the expected texts are the C
 * library's English ones, so they hold only in an untranslated locale.
 */
#include "base/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(ErrnoText, the_three_forms_of_a_failed_call)
{
    struct Row {
        int errno_value;
        const char* message;
    } rows[] = {
        {ENOENT, "No such file or directory"},
        {EACCES, "Permission denied"},
        {EPIPE, "Broken pipe"},
        // A value the system has no message for still gets a text.
        {123456, "Unknown error 123456"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.errno_value);
        EXPECT_EQ(base::errno_text(row.errno_value), row.message);
        EXPECT_EQ(base::errno_text("open /x", row.errno_value), std::string("open /x: ") + row.message);
        // ENOENT, 2 on Linux, gives "No such file or directory (os error 2)".
        EXPECT_EQ(base::os_error_text(row.errno_value),
                  std::string(row.message) + " (os error " + std::to_string(row.errno_value) + ")");
    }
}

}  // namespace
