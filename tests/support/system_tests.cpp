/*
 * Compares whole values of two environment variables, so an unset one, CI=1 or
 * TALLYVOX_SYSTEM_TESTS=true does not enable the tests.
 */
#include "tests/support/system_tests.h"

#include <cstdlib>
#include <string_view>

namespace test_support {

bool system_tests_enabled()
{
    const char* ci = std::getenv("CI");
    const char* opt_in = std::getenv("TALLYVOX_SYSTEM_TESTS");
    return (ci != nullptr && std::string_view(ci) == "true") || (opt_in != nullptr && std::string_view(opt_in) == "1");
}

}  // namespace test_support
