// The window shell end to end, the desktop's colour scheme: the probe application under a real
// X server with real WebKit, driven and observed from outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "tests/platform/platform_test.h"
#include "tests/platform/run.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/paths.h"
#include "tests/support/test_servers.h"

using namespace std::chrono_literals;
using namespace platform_tests;

// ---- The desktop's colour scheme ----

struct PortalCase {
    // Passed to the probe as its argument and also used as the test's name suffix, so it must stay
    // alphanumeric and unique.
    const char* portal;  // "readone", "read" (an older portal), "none"
    // The complete sequence of "dark=" lines in order: one line too many fails as much as one too
    // few.
    std::vector<std::string> seen;
};

void PrintTo(const PortalCase& c, std::ostream* os)
{
    *os << c.portal;
}

class ColorScheme : public ::testing::TestWithParam<PortalCase> {};

TEST_P(ColorScheme, follows_the_portal_at_start_and_on_change)
{
    REQUIRE_DISPLAY();
    // A bus of the test's own keeps the desktop's real portal from answering. It is a local
    // object, so it lives until the probe has ended.
    probe::PrivateBus bus(test_support::paths::private_bus_config);
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon could not be started";
    auto outcome = probe::run(probe_path, {"color-scheme", GetParam().portal},
                              gui_env({{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    // For "readone" the list reads 0, 1, 0: the scheme at start, then two changes. For "none" the
    // single 0 shows that the default is reported once and never changed.
    EXPECT_EQ(probe::lines_starting(outcome.out, "dark="), GetParam().seen) << outcome.out;
    // Building the window must not be held up by the portal's answer; the probe reports this
    // itself.
    EXPECT_NE(position(outcome.out, "build waited for the portal=no"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("fake portal failed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Portals, ColorScheme,
                         ::testing::Values(PortalCase{"readone", {"dark=0", "dark=1", "dark=0"}},
                                           PortalCase{"read", {"dark=0", "dark=1", "dark=0"}},
                                           // No portal on the bus: the default stays, silently.
                                           PortalCase{"none", {"dark=0"}}),
                         [](const auto& info) { return std::string(info.param.portal); });

// Differs from the "none" case, where a bus runs without a portal: here the address leads to no
// socket, so the connection itself fails. The probe must still exit with 0 and report the light
// default once.
TEST(ColorSchemeWithoutBus, start_goes_on_silently)
{
    REQUIRE_DISPLAY();
    auto outcome = probe::run(probe_path, {"color-scheme", "none"},
                              gui_env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_EQ(probe::lines_starting(outcome.out, "dark="), std::vector<std::string>{"dark=0"});
}
