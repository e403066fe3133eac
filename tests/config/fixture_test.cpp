// The development update key: the compiled-in default is the fixture's public key, in
// the release form, and it verifies what the fixture's secret key signs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/deployment.h"
#include "tests/support/files.h"
#include "tests/support/paths.h"

namespace {

using test_support::read_file;

const std::filesystem::path key_dir = test_support::paths::dev_key_dir;

TEST(DevUpdateKey, default_key_is_the_fixture_public_key_in_release_form)
{
    std::string text = read_file(key_dir / "minisign.pub");
    // The comment line takes 56 characters and its newline one, which leaves 57 for the key line.
    ASSERT_EQ(text.size(), 114u);
    auto newline = text.find('\n');
    ASSERT_EQ(newline, 56u);
    std::string comment = text.substr(0, newline);
    // The 16 characters from position 40 to the newline must be upper-case hex digits. The cast
    // matters: isxdigit is undefined for negative values.
    for (char c : comment.substr(40))
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c));
    EXPECT_EQ(read_file(key_dir / "minisign.pub.b64"), config::deployment::dev_update_pubkey);
    // Base64 turns 114 bytes into 114 / 3 * 4 = 152 characters, without padding.
    EXPECT_EQ(config::deployment::dev_update_pubkey.size(), 152u);
}

TEST(DevUpdateKey, fixture_secret_key_signs_what_the_public_key_verifies)
{
    // The process id keeps runs side by side out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("tvx-devkey-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the payload is on disk before
    // minisign reads it.
    std::ofstream(dir / "payload") << "payload";
    auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
    std::string sign = "minisign -S -s " + q(key_dir / "minisign.key") + " -m " + q(dir / "payload") + " -x " +
                       q(dir / "payload.minisig") + " >/dev/null 2>&1";
    std::string verify = "minisign -V -q -p " + q(key_dir / "minisign.pub") + " -m " + q(dir / "payload") + " -x " +
                         q(dir / "payload.minisig") + " >/dev/null 2>&1";
    // Both checks let the test go on after a failure, so the directory is still removed.
    EXPECT_EQ(std::system(sign.c_str()), 0) << sign;
    EXPECT_EQ(std::system(verify.c_str()), 0) << verify;
    std::filesystem::remove_all(dir);
}

}  // namespace
