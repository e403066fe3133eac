#include "base/environment.h"

#include <cstdlib>

#include <gtest/gtest.h>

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

}  // namespace
