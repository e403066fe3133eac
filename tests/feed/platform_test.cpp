// Placeholders, candidate platform keys, the choice of the platform entry, and
// the packaging marker.
#include <gtest/gtest.h>

#include "config/marker.h"
#include "update/manifest.h"
#include "update/placeholders.h"

namespace {

using config::PackagingKind;

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores, as GoogleTest requires.
struct PlaceholderCase {
    const char* name;
    const char* input;
    // The one substituted value that differs between rows; target, arch and bundle type are fixed
    // in the test body.
    const char* version;
    const char* expected;
};

// A name is replaced when its braces are all plain or all percent-encoded; a mix of the two forms,
// or an unknown name, stays as it was. In a version, `+` must become `%2B`, because many servers
// read a bare plus in a query as a space.
const PlaceholderCase placeholder_cases[] = {
    {"none", "https://a.example/latest.json", "0.2.5", "https://a.example/latest.json"},
    {"encoded_in_path", "https://a.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D", "0.2.5",
     "https://a.example/linux/x86_64/0.2.5"},
    {"plain_in_query", "https://a.example/u?v={{current_version}}&t={{target}}&a={{arch}}&b={{bundle_type}}", "0.2.5",
     "https://a.example/u?v=0.2.5&t=linux&a=x86_64&b=appimage"},
    {"every_occurrence", "https://a.example/{{arch}}?{{arch}}{{arch}}", "1.0.0",
     "https://a.example/x86_64?x86_64x86_64"},
    {"both_forms_at_once", "https://a.example/%7B%7Bbundle_type%7D%7D?b={{bundle_type}}", "1.0.0",
     "https://a.example/appimage?b=appimage"},
    {"plus_in_version", "https://a.example/?v={{current_version}}", "1.2.3+build.5",
     "https://a.example/?v=1.2.3%2Bbuild.5"},
    {"control_and_high_bytes", "https://a.example/?v={{current_version}}", "1\x01\x7f\xc3\xa9 -.~",
     "https://a.example/?v=1%01%7F%C3%A9 -.~"},
    {"unknown_placeholder_kept", "https://a.example/?v={{version}}", "1.0.0", "https://a.example/?v={{version}}"},
    {"half_encoded_kept", "https://a.example/%7B%7Barch}}", "1.0.0", "https://a.example/%7B%7Barch}}"},
};

class PlaceholderTable : public testing::TestWithParam<PlaceholderCase> {};

TEST_P(PlaceholderTable, replaces_both_forms)
{
    const PlaceholderCase& c = GetParam();
    update::PlaceholderValues values{
        .current_version = c.version, .target = "linux", .arch = "x86_64", .bundle_type = "appimage"};
    EXPECT_EQ(update::replace_placeholders(c.input, values), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Feed, PlaceholderTable, testing::ValuesIn(placeholder_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Placeholders, are_replaced_in_table_order)
{
    // A value that contains a later placeholder is replaced again; one that
    // contains an earlier placeholder is not.
    update::PlaceholderValues values{
        .current_version = "1.0.0", .target = "{{arch}}", .arch = "{{target}}", .bundle_type = "deb"};
    // The target step turns `{{target}}` into `{{arch}}`, then the later arch step turns that into
    // `{{target}}`. The target step has already run, so the text ends as it began.
    EXPECT_EQ(update::replace_placeholders("https://a.example/?t={{target}}", values),
              "https://a.example/?t={{target}}");
    // The encoded form takes the same route: its value goes in with plain braces, where the arch
    // step finds it. The result is therefore plain although the input was encoded.
    EXPECT_EQ(update::replace_placeholders("https://a.example/%7B%7Btarget%7D%7D", values),
              "https://a.example/{{target}}");
}

TEST(Placeholders, version_encoding_covers_exactly_the_listed_bytes)
{
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int byte = 0; byte < 256; ++byte) {
        // The count-and-character constructor keeps byte 0 as a one-byte string; built from a C
        // string it would be empty.
        std::string text(1, static_cast<char>(byte));
        // Encoded are 0x00 to 0x1F, 0x7F to 0xFF and the plus sign. Space (0x20) and the percent
        // sign itself (0x25) stay single bytes.
        bool encoded = byte <= 0x1F || byte >= 0x7F || byte == '+';
        // Only the length is compared: an encoded byte takes three characters, a percent sign and
        // two hex digits.
        EXPECT_EQ(update::percent_encode_version(text).size(), encoded ? 3u : 1u) << byte;
    }
    EXPECT_EQ(update::percent_encode_version("+"), "%2B");
}

struct KindCase {
    PackagingKind kind;
    // In the order they are tried: the key for the installer kind first, then the general one.
    std::vector<std::string> keys;
    const char* bundle_type;
};

TEST(PlatformKeys, follow_the_installer_kind)
{
    const KindCase cases[] = {
        {PackagingKind::AppImage, {"linux-x86_64-appimage", "linux-x86_64"}, "appimage"},
        {PackagingKind::Deb, {"linux-x86_64-deb", "linux-x86_64"}, "deb"},
        {PackagingKind::Rpm, {"linux-x86_64-rpm", "linux-x86_64"}, "rpm"},
        {PackagingKind::Msi, {"linux-x86_64-msi", "linux-x86_64"}, "msi"},
        {PackagingKind::Nsis, {"linux-x86_64-nsis", "linux-x86_64"}, "nsis"},
        {PackagingKind::Unknown, {"linux-x86_64"}, "unknown"},
    };
    for (const auto& c : cases) {
        // Comparing vectors checks the order too, and the order decides which entry wins when a
        // manifest has both keys.
        EXPECT_EQ(update::candidate_platform_keys(c.kind), c.keys);
        EXPECT_EQ(config::bundle_type(c.kind), c.bundle_type);
    }
    // Unknown has a bundle type text but no installer kind, and its candidate list above is just
    // the general key.
    EXPECT_FALSE(config::installer_kind(PackagingKind::Unknown).has_value());
}

// Builds a manifest with one entry for each key. The signature repeats the key, so a test can tell
// from the chosen entry which key was matched.
update::ReleaseManifest map_manifest(std::initializer_list<const char*> keys)
{
    update::ReleaseManifest manifest;
    auto& entries = manifest.platforms.emplace();
    // The parse result is dereferenced unchecked, so a key must form a valid URL when appended to
    // the address.
    for (const char* key : keys)
        entries.emplace(key, update::PlatformEntry{*base::Url::parse(std::string("https://dl.example/") + key), key});
    return manifest;
}

TEST(PlatformChoice, takes_the_first_candidate_found)
{
    // The general key is listed first here, yet the AppImage entry is chosen: the candidate order
    // decides, not the order in the manifest.
    auto chosen = update::choose_platform_entry(map_manifest({"linux-x86_64", "linux-x86_64-appimage"}),
                                                PackagingKind::AppImage, std::nullopt);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->signature, "linux-x86_64-appimage");

    // There is no rpm key, so the general entry is taken; the AppImage entry is not a candidate
    // for this kind.
    chosen = update::choose_platform_entry(map_manifest({"linux-x86_64", "linux-x86_64-appimage"}), PackagingKind::Rpm,
                                           std::nullopt);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->signature, "linux-x86_64");
}

TEST(PlatformChoice, keys_are_compared_exactly)
{
    // The first two keys differ from the candidates only in letter case, and the third belongs to
    // another installer kind, so nothing matches.
    auto chosen =
        update::choose_platform_entry(map_manifest({"Linux-x86_64", "linux-x86_64-AppImage", "linux-x86_64-deb"}),
                                      PackagingKind::AppImage, std::nullopt);
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().kind, update::UpdateErrorKind::NoMatchingPlatform);
    EXPECT_EQ(chosen.error().message,
              "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
              "response `platforms` object");
}

TEST(PlatformChoice, a_target_override_names_the_key)
{
    auto manifest = map_manifest({"linux-x86_64", "custom"});
    auto chosen = update::choose_platform_entry(manifest, PackagingKind::AppImage, "custom");
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->signature, "custom");

    // A missing override does not fall back to `linux-x86_64`, though the manifest has it, and it
    // gives a different error kind from an exhausted candidate list.
    chosen = update::choose_platform_entry(manifest, PackagingKind::AppImage, "other");
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().kind, update::UpdateErrorKind::PlatformKeyMissing);
    EXPECT_EQ(chosen.error().message, "the platform `other` was not found in the response `platforms` object");

    // A manifest with one flat entry and no platforms map has no keys to look up, so the override
    // is not an error here.
    update::ReleaseManifest flat;
    flat.flat = update::PlatformEntry{*base::Url::parse("https://dl.example/flat"), "flat"};
    chosen = update::choose_platform_entry(flat, PackagingKind::AppImage, "other");
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->signature, "flat");
}

// Copies at most the marker's size. The array starts zeroed, so a shorter text leaves zero bytes
// at its end instead of indeterminate ones.
config::PackagingMarker marker_of(std::string_view text)
{
    config::PackagingMarker bytes{};
    std::copy_n(text.begin(), std::min(text.size(), bytes.size()), bytes.begin());
    return bytes;
}

TEST(PackagingMarker, this_build_carries_the_appimage_code)
{
    // Passes only when the tests are built with the AppImage marker. The view is given its length
    // because the marker need not end in a zero byte.
    auto marker = config::packaging_marker();
    EXPECT_EQ(std::string_view(marker.data(), marker.size()), "TALLYVOX_PACKAGE_FORMAT_APP");
    EXPECT_EQ(config::packaging_kind(), PackagingKind::AppImage);
}

TEST(PackagingMarker, every_byte_counts)
{
    EXPECT_EQ(config::packaging_kind_of(marker_of("TALLYVOX_PACKAGE_FORMAT_DEB")), PackagingKind::Deb);
    EXPECT_EQ(config::packaging_kind_of(marker_of("TALLYVOX_PACKAGE_FORMAT_RPM")), PackagingKind::Rpm);
    EXPECT_EQ(config::packaging_kind_of(marker_of("TALLYVOX_PACKAGE_FORMAT_APP")), PackagingKind::AppImage);
    EXPECT_EQ(config::packaging_kind_of(marker_of("TALLYVOX_PACKAGE_FORMAT_MSI")), PackagingKind::Msi);
    // The code for Nsis is `NSS`; the more obvious `NSI` is rejected below.
    EXPECT_EQ(config::packaging_kind_of(marker_of("TALLYVOX_PACKAGE_FORMAT_NSS")), PackagingKind::Nsis);
    EXPECT_EQ(config::packaging_kind_of(marker_of("TALLYVOX_PACKAGE_FORMAT_app")), PackagingKind::Unknown);
    EXPECT_EQ(config::packaging_kind_of(marker_of("TALLYVOX_PACKAGE_FORMAT_NSI")), PackagingKind::Unknown);
    EXPECT_EQ(config::packaging_kind_of(marker_of("XALLYVOX_PACKAGE_FORMAT_DEB")), PackagingKind::Unknown);
    // One character short, so the last byte is zero and must not pass for Deb.
    EXPECT_EQ(config::packaging_kind_of(marker_of("TALLYVOX_PACKAGE_FORMAT_DE")), PackagingKind::Unknown);
}

}  // namespace
