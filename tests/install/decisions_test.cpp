// The installer's pure decisions, as tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "update/install.h"

namespace {

using config::PackagingKind;

// Makes a fixed-size marker from a table's text. The marker starts out zeroed, so a shorter text
// is padded with zero bytes; a longer one is cut at the marker's size, with no terminator added.
config::PackagingMarker marker_of(std::string_view text)
{
    config::PackagingMarker marker{};
    std::copy_n(text.begin(), std::min(text.size(), marker.size()), marker.begin());
    return marker;
}

// Two steps are tested together: packaging_kind_of reads the marker, and installs_as reduces that
// kind to a way of installing. AppImage is the fallback, so the markers ending in MSI or NSS, a
// lower-case `deb` and a damaged prefix all end there and none of them reaches a package manager.
TEST(InstallDecisions, only_the_exact_debian_and_rpm_markers_select_a_package_manager)
{
    struct Row {
        std::string_view marker;
        PackagingKind installed_as;
    } rows[] = {
        {"TALLYVOX_PACKAGE_FORMAT_DEB", PackagingKind::Deb},
        {"TALLYVOX_PACKAGE_FORMAT_RPM", PackagingKind::Rpm},
        {"TALLYVOX_PACKAGE_FORMAT_APP", PackagingKind::AppImage},
        {"TALLYVOX_PACKAGE_FORMAT_MSI", PackagingKind::AppImage},
        {"TALLYVOX_PACKAGE_FORMAT_NSS", PackagingKind::AppImage},
        {"TALLYVOX_PACKAGE_FORMAT_deb", PackagingKind::AppImage},
        // One byte of the prefix differs: not the Debian value.
        {"TALLYVOX_PACKAGE_FORMAt_DEB", PackagingKind::AppImage},
        {"XALLYVOX_PACKAGE_FORMAT_RPM", PackagingKind::AppImage},
        {"", PackagingKind::AppImage},
    };
    for (const Row& row : rows)
        EXPECT_EQ(config::installs_as(config::packaging_kind_of(marker_of(row.marker))), row.installed_as)
            << row.marker;
}

TEST(InstallDecisions, temporary_locations_come_in_their_order)
{
    using Paths = std::vector<std::filesystem::path>;
    // `expected` is the complete list in order, so a missing, extra or swapped location fails the
    // row. Sources that a row does not name keep their defaults and count as not given.
    struct Row {
        const char* what;
        update::TempLocationSources sources;
        Paths expected;
    } rows[] = {
        {"defaults",
         {.home = "/home/ann", .installation_path = "/opt/app/Tallyvox.AppImage"},
         {"/tmp", "/home/ann/.cache", "/opt/app"}},
        {"TMPDIR and an absolute XDG_CACHE_HOME",
         {.tmpdir = "/var/tmp/x",
          .xdg_cache_home = "/data/cache",
          .home = "/home/ann",
          .installation_path = "/opt/app/Tallyvox.AppImage"},
         {"/var/tmp/x", "/data/cache", "/opt/app"}},
        {"a relative XDG_CACHE_HOME is not used",
         {.xdg_cache_home = "cache", .home = "/home/ann", .installation_path = "/opt/app/Tallyvox.AppImage"},
         {"/tmp", "/home/ann/.cache", "/opt/app"}},
        {"no home directory at all leaves the cache out",
         {.installation_path = "/opt/app/Tallyvox.AppImage"},
         {"/tmp", "/opt/app"}},
        {"an absolute XDG_CACHE_HOME needs no home directory",
         {.xdg_cache_home = "/c", .installation_path = "/a/T.AppImage"},
         {"/tmp", "/c", "/a"}},
        {"a bare file name lies in the working directory",
         {.home = "/h", .installation_path = "T.AppImage"},
         {"/tmp", "/h/.cache", "."}},
    };
    // Traced for the relative XDG_CACHE_HOME: "cache" is dropped, not resolved against the working
    // directory, and the home directory supplies /home/ann/.cache instead. For the bare
    // "T.AppImage" the parent path would be empty, so "." has to take its place.
    for (const Row& row : rows)
        EXPECT_EQ(update::temp_locations(row.sources), row.expected) << row.what;
}

// White space is removed at both ends and kept inside: "\t pass word \r\n" becomes "pass word"
// with its middle space. The trimming works on characters, not bytes, since the no-break space
// takes two bytes in UTF-8 and the ideographic space three.
TEST(InstallDecisions, dialog_output_becomes_the_password_without_surrounding_white_space)
{
    struct Row {
        std::string output;
        std::string password;
    } rows[] = {
        {"  secret  ", "secret"},
        {"secret\n", "secret"},
        {"\t pass word \r\n", "pass word"},
        // No-break space and ideographic space are white space too.
        {"\xC2\xA0pw\xE3\x80\x80", "pw"},
        // An invalid byte becomes U+FFFD and stays.
        {"\xFFpw\n", "\xEF\xBF\xBDpw"},
        {"   ", ""},
        {"", ""},
    };
    for (Row& row : rows) {
        // The function changes its argument in place, so it gets a copy and the row's original
        // output remains for the failure message.
        std::string text = row.output;
        update::password_from_dialog_output(text);
        EXPECT_EQ(text, row.password) << row.output;
    }
}

// The extension is what follows the last dot of the file name, compared with case. Earlier dots,
// as in "0.3.0", do no harm, while "Tallyvox.AppImage.zsync" has the extension ".zsync" and fails.
// This is the rule by which an entry is picked from an archive.
TEST(InstallDecisions, an_appimage_entry_is_named_with_the_exact_extension)
{
    struct Row {
        std::string_view path;
        bool matches;
    } rows[] = {
        {"Tallyvox.AppImage", true},
        {"squashfs-root/usr/Tallyvox-0.3.0-x86_64.AppImage", true},
        {"./Tallyvox.AppImage", true},
        {"Tallyvox.appimage", false},
        {"Tallyvox.APPIMAGE", false},
        {"Tallyvox.AppImage.zsync", false},
        // A hidden file called ".AppImage" has no extension.
        {"dir/.AppImage", false},
        {"AppImage", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(update::has_appimage_extension(row.path), row.matches) << row.path;
}

TEST(InstallDecisions, package_validity_checks_signature_and_length)
{
    using update::PackageType;
    // These 21 bytes are "!<arch>", a newline and "debian-binary", the start of a Debian package.
    const std::vector<std::uint8_t> deb_signature = {0x21, 0x3C, 0x61, 0x72, 0x63, 0x68, 0x3E, 0x0A, 0x64, 0x65, 0x62,
                                                     0x69, 0x61, 0x6E, 0x2D, 0x62, 0x69, 0x6E, 0x61, 0x72, 0x79};
    // Resizing works in both directions: it pads with spaces up to `size` or cuts the bytes down
    // to it. With size 20 the Debian signature loses its last byte, which gives the row that must
    // fail. The vector is taken by value, so the shared signatures stay intact.
    auto with_tail = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size, 0x20);
        return bytes;
    };
    std::vector<std::uint8_t> rpm_lead = {0xED, 0xAB, 0xEE, 0xDB};
    // The rows sit on the length limits. A Debian package is valid from its 21 signature bytes on.
    // An RPM needs more than its 96-byte lead, so 97 bytes pass and 96 do not, although both begin
    // with the right four bytes. The crossed rows are long enough for either type and fail on the
    // signature alone.
    struct Row {
        const char* what;
        PackageType type;
        std::vector<std::uint8_t> bytes;
        bool valid;
    } rows[] = {
        {"the bare Debian signature", PackageType::Debian, deb_signature, true},
        {"a Debian package", PackageType::Debian, with_tail(deb_signature, 4096), true},
        {"20 bytes of the Debian signature", PackageType::Debian, with_tail(deb_signature, 20), false},
        {"an RPM to a Debian copy", PackageType::Debian, with_tail(rpm_lead, 200), false},
        {"an RPM of 97 bytes", PackageType::Rpm, with_tail(rpm_lead, 97), true},
        {"an RPM lead alone", PackageType::Rpm, with_tail(rpm_lead, 96), false},
        {"a Debian package to an RPM copy", PackageType::Rpm, with_tail(deb_signature, 200), false},
        {"nothing", PackageType::Rpm, {}, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(update::is_valid_system_package(row.type, row.bytes), row.valid) << row.what;
}

}  // namespace
