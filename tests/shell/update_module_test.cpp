// The update module: found and loaded when an update step runs, refused
// without a crash when it is missing or not ours, and the only one of the two
// that needs the update's libraries.
#include "shell/update_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/paths.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

update::UpdateSettings no_endpoints()
{
    return update::UpdateSettings{.pubkey = "untrusted comment: k\nRWQ="};
}

update::ModuleRequest request_for(const update::UpdateSettings& settings,
                                  const config::PackagingMarker& marker = config::packaging_marker())
{
    return update::ModuleRequest{
        .settings = settings,
        .inputs = {.current_version = *base::Version::parse("0.2.5"), .executable_path = "/usr/bin/tallyvox"},
        .marker = marker,
    };
}

config::PackagingMarker marker_of(std::string_view code)
{
    config::PackagingMarker marker{};
    const std::string text = std::string(config::packaging_marker_prefix) + std::string(code);
    std::copy(text.begin(), text.end(), marker.begin());
    return marker;
}

std::string needed_libraries(const std::string& file)
{
    auto outcome = test_support::run({.argv = {"readelf", "--dynamic", file}}, std::chrono::seconds(30));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome.out;
}

}  // namespace

TEST(UpdateModule, the_module_of_this_build_runs_the_update_steps_and_fails_them_quietly)
{
    auto module = shell::open_update_module(test_support::paths::update_module);
    ASSERT_TRUE(module) << module.error();
    const auto settings = no_endpoints();

    auto checked = (*module)->check(request_for(settings));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, update::UpdateErrorKind::NoEndpointsConfigured);

    bool asked = false, restarted = false;
    const auto end = (*module)->run_task(
        request_for(settings),
        [&](std::string_view, std::string_view, std::string_view, std::string_view) { return asked = true; },
        [&] { restarted = true; });
    EXPECT_EQ(end, update::UpdateTaskEnd::CheckerFailed);
    EXPECT_FALSE(asked);
    EXPECT_FALSE(restarted);

    // Loaded once per process: a second open finds the same module.
    auto again = shell::open_update_module(test_support::paths::update_module);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *module);
}

// The module's own copy of the packaging marker is the one it was built with;
// the executable's, which packaging rewrote, decides. Here it shows in the
// endpoint, whose {{bundle_type}} the check fills in from it.
TEST(UpdateModule, the_module_goes_by_the_executables_packaging_marker_not_its_own)
{
    auto module = shell::open_update_module(test_support::paths::update_module);
    ASSERT_TRUE(module) << module.error();
    auto settings = no_endpoints();
    settings.endpoints.push_back(*base::Url::parse("https://127.0.0.1:1/{{bundle_type}}/latest.json"));
    auto checked = (*module)->check(request_for(settings, marker_of(config::packaging_code_deb)));
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().message.find("/deb/latest.json"), std::string::npos) << checked.error().message;
}

TEST(UpdateModule, what_is_not_the_module_of_this_build_is_refused_with_a_reason)
{
    test_support::TempDir dir;
    const fs::path text = dir.path() / "tallyvox-update.so";
    std::ofstream(text) << "not a shared object\n";
    struct Case {
        const char* name;
        fs::path path;
        const char* reason;
        bool system_file = false;  // skipped where the system lacks it
    };
    for (const Case& c : {
             Case{"missing", dir.path() / "nowhere/tallyvox-update.so", "cannot load the update module"},
             Case{"not a shared object", text, "cannot load the update module"},
             // A library of someone else's, without our entry point.
             Case{"another library", "/lib/x86_64-linux-gnu/libz.so.1", "is not the update module of this build", true},
         }) {
        SCOPED_TRACE(c.name);
        if (c.system_file && !fs::exists(c.path))
            continue;
        auto module = shell::open_update_module(c.path);
        ASSERT_FALSE(module);
        EXPECT_NE(module.error().find(c.reason), std::string::npos) << module.error();
    }
}

TEST(UpdateModule, the_shell_needs_none_of_the_libraries_of_the_update_steps)
{
    // What only the update steps use: the HTTPS client (and with it TLS, LDAP
    // and SSH), the archive reader and the signature library.
    const std::string shell = needed_libraries(test_support::paths::shell);
    const std::string module = needed_libraries(test_support::paths::update_module);
    for (const char* library : {"libcurl", "libarchive", "libsodium"}) {
        SCOPED_TRACE(library);
        EXPECT_EQ(shell.find(library), std::string::npos) << shell;
        EXPECT_NE(module.find(library), std::string::npos) << module;
    }
    EXPECT_NE(shell.find("libwebkit2gtk"), std::string::npos) << shell;
}
