/*
 * Checks how base::env_value, base::env_path and base::home_directory read the environment, by
 * setting real variables and comparing the results. The environment is shared by the whole
 * process, so the first test removes its own variable at the end and the second restores HOME.
 */
#include "base/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr const char* variable = "TALLYVOX_BASE_TEST_VARIABLE";

TEST(Environment, one_rule_for_absent_empty_and_non_text_values)
{
    struct Row {
        const char* what;
        std::optional<std::string> set_to;  // nullopt: absent
        std::optional<std::string> as_text;
        std::optional<std::string> as_text_kept_if_empty;
        std::optional<std::string> as_path;
    } rows[] = {
        {"absent", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, "", std::nullopt},
        {"text", "/opt/dev x", "/opt/dev x", "/opt/dev x", "/opt/dev x"},
        // Not UTF-8: no text, but still a path.
        {"bytes", "/tmp/\xff\xfe", std::nullopt, std::nullopt, "/tmp/\xff\xfe"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The absent row needs a real unsetenv, since an empty value is a case of its own: with
        // EmptyValue::Kept it gives "" and not nullopt.
        if (row.set_to)
            ::setenv(variable, row.set_to->c_str(), 1);
        else
            ::unsetenv(variable);
        EXPECT_EQ(base::env_value(variable), row.as_text);
        EXPECT_EQ(base::env_value(variable, base::EmptyValue::Kept), row.as_text_kept_if_empty);
        auto path = base::env_path(variable);
        EXPECT_EQ(path ? std::optional(path->native()) : std::nullopt, row.as_path);
    }
    ::unsetenv(variable);
}

// The password database's entry is whatever this machine says; the rule
// around HOME is what is checked.
TEST(Environment, the_home_directory_is_an_absolute_home_else_the_password_database)
{
    const char* saved = std::getenv("HOME");
    // Copied before HOME is changed, because setenv may invalidate the pointer from getenv.
    std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;

    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(base::home_directory(), std::filesystem::path("/home/someone"));

    ::unsetenv("HOME");
    auto fallback = base::home_directory();
    // A user without an entry may have no home at all; the loop then expects an empty result too.
    if (fallback) {
        EXPECT_TRUE(fallback->is_absolute()) << *fallback;
    }
    for (const char* unusable : {"", "relative/home"}) {
        SCOPED_TRACE(unusable);
        ::setenv("HOME", unusable, 1);
        EXPECT_EQ(base::home_directory(), fallback);
    }

    if (restore)
        ::setenv("HOME", restore->c_str(), 1);
    else
        ::unsetenv("HOME");
}

}  // namespace
