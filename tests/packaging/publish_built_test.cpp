// publish over the packages this build makes (made by packaging.build_packages):
// the .deb and .rpm that CPack writes and the AppImage of the project's own
// packing step carry this build's version where the release tool reads it,
// so they publish as that version and as no other.
#include <gtest/gtest.h>

#include <fstream>

#include "tallyvox/version.h"
#include "tests/packaging/support.h"
#include "tests/support/minisign_key.h"

namespace {

using namespace packaging_test;

TEST(PublishBuilt, the_packages_of_this_build_publish_as_its_version_and_no_other)
{
    const TempDir built;
    std::vector<std::string> names;
    for (const fs::path& package : {built_package(".deb"), built_package(".rpm"), appimage()}) {
        if (package.empty() || !fs::exists(package))
            continue;  // no AppImage where its tooling is not built; said by the packaging tests
        fs::copy_file(package, built / package.filename());
        names.push_back(package.filename().string());
    }
    ASSERT_GE(names.size(), 2u);
    const test_support::MinisignKey key;
    auto publish = [&](const std::string& version, const fs::path& output) {
        return run({release_tool().string(), "publish", "--version", version, "--packages", built.path().string(),
                    "--secret-key", key.secret_key_file().string(), "--pubkey", key.public_key_file().string(),
                    "--base-url", "https://releases.example.com/tallyvox/" + version, "--output", output.string()});
    };
    Outcome published = publish(TALLYVOX_VERSION, built / "release");
    ASSERT_EQ(published.status, 0) << published.out << published.err;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        Outcome verified =
            run({"minisign", "-V", "-m", (built / "release" / name).string(), "-p", key.public_key_file().string()});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        EXPECT_NE(verified.out.find("Trusted comment: Tallyvox " TALLYVOX_VERSION " " + name), std::string::npos)
            << verified.out;
    }
    EXPECT_TRUE(fs::exists(built / "release/latest.json"));

    Outcome refused = publish("99.0.0", built / "other");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("of version " TALLYVOX_VERSION), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("not 99.0.0"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(built / "other"));
}

}  // namespace
