/*
 * Checks how the comment in a release signature ties a package to a version and to a kind of
 * installation. Two tables drive check_release_binding, one varying the versions and one pairing
 * file names with installation kinds; a round trip then covers writing and parsing the comment,
 * and the last test reads it out of generated signatures. A comment without the binding's form is
 * accepted, while a bound one must match the offered version first and the installation kind
 * second. Errors are compared as whole strings, so a change of wording in the updater has to be
 * repeated in the two message helpers here.
 */
#include "update/binding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/base64.h"
#include "tests/support/minisign_key.h"

namespace {

using config::PackagingKind;

// One call of check_release_binding and its expected result: the error holds the full message, and
// its absence means acceptance.
struct Row {
    const char* comment;
    const char* offered;
    PackagingKind installation;
    std::optional<std::string> error;  // none: accepted
};

constexpr auto App = PackagingKind::AppImage;
constexpr auto Deb = PackagingKind::Deb;
constexpr auto Rpm = PackagingKind::Rpm;

// For "0.1.0" and "0.3.0" this gives "the signed version 0.1.0 does not match the offered version
// 0.3.0". Both texts appear as the row spells them, build metadata included.
std::string version_error(const char* signed_version, const char* offered)
{
    return std::string("the signed version ") + signed_version + " does not match the offered version " + offered;
}

std::string package_error(const char* file)
{
    return std::string("the signed package ") + file + " is not for this installation";
}

const Row version_rows[] = {
    {"Tallyvox 0.3.0 Tallyvox-0.3.0-x86_64.AppImage", "0.3.0", App, std::nullopt},
    // A leading "v" counts on neither side.
    {"Tallyvox v0.3.0 Tallyvox-0.3.0-x86_64.AppImage", "0.3.0", App, std::nullopt},
    {"Tallyvox 0.3.0 Tallyvox-0.3.0-x86_64.AppImage", "v0.3.0", App, std::nullopt},
    {"Tallyvox 0.1.0 Tallyvox-0.1.0-x86_64.AppImage", "0.3.0", App, version_error("0.1.0", "0.3.0")},
    {"Tallyvox 0.4.0 Tallyvox-0.4.0-x86_64.AppImage", "0.3.0", App, version_error("0.4.0", "0.3.0")},
    {"Tallyvox 0.3.0-rc.1 Tallyvox-0.3.0-x86_64.AppImage", "0.3.0", App, version_error("0.3.0-rc.1", "0.3.0")},
    // The updater ranks build metadata, so a differing one is another release.
    {"Tallyvox 0.3.0+build.7 Tallyvox-0.3.0-x86_64.AppImage", "0.3.0+build.8", App,
     version_error("0.3.0+build.7", "0.3.0+build.8")},
    {"Tallyvox 0.3.0+build.7 Tallyvox-0.3.0-x86_64.AppImage", "0.3.0+build.7", App, std::nullopt},
    {"Tallyvox 0.3.0 Tallyvox-0.3.0-x86_64.AppImage", "0.3.0+build.1", App, version_error("0.3.0", "0.3.0+build.1")},
    // An offered version that does not parse equals nothing.
    {"Tallyvox 0.3.0 Tallyvox-0.3.0-x86_64.AppImage", "soon", App, version_error("0.3.0", "soon")},
    // A bound comment whose file name is empty still binds the version.
    {"Tallyvox 0.1.0 ", "0.3.0", App, version_error("0.1.0", "0.3.0")},
    // Without the binding's form a comment is accepted as before.
    {"timestamp:1766300000\tfile:Tallyvox-0.1.0-x86_64.AppImage\thashed", "0.3.0", App, std::nullopt},
    {"release 0.1.0 for linux", "0.3.0", App, std::nullopt},
    {"", "0.3.0", App, std::nullopt},
    {"Tallyvox nightly Tallyvox-0.1.0-x86_64.AppImage", "0.3.0", App, std::nullopt},
    {"Tallyvox 0.1 Tallyvox-0.1.0-x86_64.AppImage", "0.3.0", App, std::nullopt},     // not major.minor.patch
    {"Tallyvox 0.1.0", "0.3.0", App, std::nullopt},                                  // no space after the version
    {"Tallyvox  0.1.0 Tallyvox-0.1.0-x86_64.AppImage", "0.3.0", App, std::nullopt},  // two spaces
    {"Tallyvoxx 0.1.0 Tallyvox-0.1.0-x86_64.AppImage", "0.3.0", App, std::nullopt},
    {"Tallyvox2 0.1.0 Tallyvox-0.1.0-x86_64.AppImage", "0.3.0", App, std::nullopt},
    {"tallyvox 0.1.0 Tallyvox-0.1.0-x86_64.AppImage", "0.3.0", App, std::nullopt},
    {"Tallyvox\t0.1.0 Tallyvox-0.1.0-x86_64.AppImage", "0.3.0", App, std::nullopt},
    {" Tallyvox 0.1.0 Tallyvox-0.1.0-x86_64.AppImage", "0.3.0", App, std::nullopt},
};

TEST(ReleaseBinding, the_signed_version_must_equal_the_offered_one_when_the_comment_binds_it)
{
    for (const Row& row : version_rows) {
        SCOPED_TRACE(std::string(row.comment) + " offered as " + row.offered);
        auto result = update::check_release_binding(row.comment, row.offered, row.installation);
        if (!row.error) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(result) << result.error().message;
            continue;
        }
        // A wrongly accepted row ends the whole test, because there would be no error to read in
        // the lines below.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, update::UpdateErrorKind::SignatureBindingError);
        EXPECT_EQ(result.error().message, *row.error);
    }
}

TEST(ReleaseBinding, a_bound_file_name_must_fit_the_installation_kind)
{
    // The kind serves twice: as the expected answer of package_kind_of_file_name and as the basis
    // for whether an installation should accept the file.
    struct File {
        const char* name;
        std::optional<PackagingKind> kind;  // none: the name is not judged
    };
    const File files[] = {
        {"Tallyvox-0.3.0-x86_64.AppImage", App},
        {"Tallyvox-0.3.0-x86_64.AppImage.tar.gz", App},
        {"tallyvox_0.3.0_amd64.deb", Deb},
        {"tallyvox-0.3.0-1.x86_64.rpm", Rpm},
        {"tallyvox-0.3.0.tar.gz", std::nullopt},
        {"Tallyvox-0.3.0-x86_64.appimage", std::nullopt},  // the installer's own test is exact case too
        {"tallyvox_0.3.0_amd64.deb.sig", std::nullopt},
        {"", std::nullopt},
        {"release notes.txt", std::nullopt},
    };
    for (const File& file : files) {
        EXPECT_EQ(update::package_kind_of_file_name(file.name), file.kind) << file.name;
        // Nine names against four kinds give 36 combinations.
        for (PackagingKind installation : {App, Deb, Rpm, PackagingKind::Unknown}) {
            SCOPED_TRACE(std::string(file.name) + " for kind " + std::to_string(int(installation)));
            // The signed version equals the offered one throughout, which leaves the file name as
            // the only possible reason for a rejection.
            const std::string comment = std::string("Tallyvox 0.3.0 ") + file.name;
            auto result = update::check_release_binding(comment, "0.3.0", installation);
            // An installation of no known kind installs as an AppImage does.
            const PackagingKind installs_as = installation == PackagingKind::Unknown ? App : installation;
            // A .deb name passes for Deb alone, an AppImage name for App and Unknown, and a name
            // that is not judged passes for all four kinds.
            if (!file.kind || *file.kind == installs_as) {
                EXPECT_TRUE(result) << result.error().message;
            } else {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().kind, update::UpdateErrorKind::SignatureBindingError);
                EXPECT_EQ(result.error().message, package_error(file.name));
            }
        }
    }
    // The version is judged first.
    auto both = update::check_release_binding("Tallyvox 0.1.0 tallyvox_0.1.0_amd64.deb", "0.3.0", App);
    ASSERT_FALSE(both);
    // Both checks would reject this comment, as 0.1.0 is not 0.3.0 and a .deb does not fit an
    // AppImage installation. The message shows which one answered.
    EXPECT_EQ(both.error().message, version_error("0.1.0", "0.3.0"));
}

TEST(ReleaseBinding, the_comment_the_release_tool_writes_is_read_back_as_its_binding)
{
    auto version = base::Version::parse("1.2.3-rc.1+build.5").value();
    // The file name has spaces and a version-like part of its own, so the parser must end the
    // version at the first space after it and take everything that follows as the name.
    const std::string comment = update::release_binding_comment(version, "Tallyvox 1.2.3 final.AppImage");
    EXPECT_EQ(comment, "Tallyvox 1.2.3-rc.1+build.5 Tallyvox 1.2.3 final.AppImage");
    auto binding = update::parse_release_binding(comment);
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->version, version);
    EXPECT_EQ(binding->version_text, "1.2.3-rc.1+build.5");
    EXPECT_EQ(binding->file_name, "Tallyvox 1.2.3 final.AppImage");  // the rest, spaces and all
}

// The comment as Debian's minisign writes it into a real signature, read from
// the offered update's release signature.
TEST(ReleaseBinding, an_offer_is_judged_by_the_trusted_comment_of_its_release_signature)
{
    test_support::MinisignKey key;
    const std::string package = "package bytes";
    // The span only refers to the characters of package, which must stay alive and unchanged while
    // signatures are made from it.
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
    update::OfferedUpdate offer;
    offer.release.version = "0.3.0";
    offer.installation.kind = App;

    // The offer carries the whole signature text in base64, so the text is encoded here, whereas
    // signature_base64 further down already returns it in that form. The package bytes are signed
    // but not put into the offer; the expected results follow from the comment, the version and
    // the kind.
    offer.release.signature = base::base64_encode(
        key.signature_text(bytes, test_support::SignatureMode::Prehashed, "Tallyvox 0.1.0 Tallyvox-0.1.0.AppImage"));
    auto older = update::check_signed_release(offer);
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error().message, version_error("0.1.0", "0.3.0"));

    // The other signature mode is used this time, so the comment has to be found in both.
    offer.release.signature = base::base64_encode(
        key.signature_text(bytes, test_support::SignatureMode::Legacy, "Tallyvox 0.3.0 Tallyvox-0.3.0.AppImage"));
    EXPECT_TRUE(update::check_signed_release(offer));
    // Only the kind changes; signature and version stay as they were just accepted, so the
    // rejection must come from the file name.
    offer.installation.kind = Rpm;
    auto other_kind = update::check_signed_release(offer);
    ASSERT_FALSE(other_kind);
    EXPECT_EQ(other_kind.error().message, package_error("Tallyvox-0.3.0.AppImage"));

    offer.release.signature = key.signature_base64(bytes);  // minisign's default comment
    // The installation is still Rpm. The offer passes because the default comment does not have
    // the binding's form and therefore ties it to neither a version nor a kind.
    EXPECT_TRUE(update::check_signed_release(offer));
}

}  // namespace
