// Whether tests may change the real system (install a package, write below
// /usr): in CI (CI=true) or when asked for (TALLYVOX_SYSTEM_TESTS=1). Such
// tests skip with a message otherwise.
#pragma once

namespace test_support {

bool system_tests_enabled();

}  // namespace test_support
