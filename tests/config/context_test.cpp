// The compiled-in application context: identity, package information, plug-in
// settings, the embedded asset store and the default window icon.
#include "config/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/deployment.h"
#include "tallyvox/version.h"
#include "tests/support/paths.h"
#include "tests/support/run.h"

namespace {

// The text takes 80 bytes in UTF-8, the size the asset tests below expect: the markup and
// "loading" give 62, "starting" 8, the ellipsis 3 and the closing tag 7. The three escaped bytes
// are followed by "<", which is no hex digit, so the last escape ends where it should.
const std::string placeholder_page =
    "<!doctype html><meta charset=utf8><title>loading</title><body>starting\xe2\x80\xa6</body>";

// Built on the first call and shared by the tests that only read it. The reference stays valid
// until the program ends, so tests may keep references into it.
const config::AppContext& context()
{
    static const config::AppContext ctx = config::make_context();
    return ctx;
}

// Turns asset bytes into a string by length, not up to a terminator, so a stray zero byte would
// still show up in a comparison.
std::string text(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

TEST(Context, identity_and_package_information)
{
    const auto& c = context();
    EXPECT_EQ(c.identifier(), "quillmoor.tallyvox");
    EXPECT_EQ(c.config.identity.product_name, "Tallyvox");
    EXPECT_EQ(c.config.identity.version, "0.2.5");
    EXPECT_FALSE(c.config.main_binary_name);
    EXPECT_EQ(c.package_info.name, "Tallyvox");
    EXPECT_EQ(c.package_info.authors, "you");
    EXPECT_EQ(c.package_info.package_name, "app");
}

TEST(Context, the_version_is_the_whole_text_the_build_was_given)
{
    // Pre-release and build metadata included: a feed's 0.2.5+2 must find
    // 0.2.5+2 installed, or it is offered again at every start.
    const auto& c = context();
    // Compared with the build's own macro, not a literal, so this test holds for whatever version
    // text the build is given. The second check goes through the parsed version and back, which
    // must lose nothing.
    EXPECT_EQ(c.config.identity.version, TALLYVOX_VERSION);
    EXPECT_EQ(c.package_info.version.to_string(), TALLYVOX_VERSION);
}

// The literals here and in the identity test pin the release, so they have to change together with
// the version number.
TEST(Context, version_is_0_2_5_and_ranks_below_the_next_releases)
{
    const auto& v = context().package_info.version;
    EXPECT_EQ(v, base::Version::parse("0.2.5").value());
    EXPECT_LT(v, base::Version::parse("0.2.6").value());
    EXPECT_LT(v, base::Version::parse("0.3.0").value());
    EXPECT_EQ(v.major, 0u);
    EXPECT_EQ(v.minor, 2u);
    EXPECT_EQ(v.patch, 5u);
    // A pre-release tag would rank the version below plain 0.2.5 under semantic versioning, so the
    // installed build would count as older than its own release.
    EXPECT_TRUE(v.pre.empty());
    EXPECT_TRUE(v.build.empty());
}

TEST(Context, build_and_packaging_sections)
{
    const auto& cfg = context().config;
    EXPECT_EQ(cfg.dev_url.href(), "http://localhost:41777/");
    EXPECT_EQ(cfg.dev_url.port_number(), 41777);
    EXPECT_EQ(cfg.frontend_dist, "../dist");
    EXPECT_TRUE(cfg.windows.empty());
    EXPECT_FALSE(cfg.with_global_scripts);
    EXPECT_FALSE(cfg.enable_gtk_app_id);
    EXPECT_EQ(cfg.pattern, "brownfield");
    EXPECT_FALSE(cfg.security.csp);
    EXPECT_FALSE(cfg.security.asset_protocol_enabled);
    EXPECT_TRUE(cfg.bundle_active);
    EXPECT_EQ(cfg.bundle_targets, "all");
    // The order of the icons is compared as well as their names. The extra parentheses keep the
    // commas of the braced list from splitting the macro's arguments.
    EXPECT_EQ(cfg.bundle_icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
}

TEST(Context, plugin_settings_hold_the_updater_only_with_endpoints_then_pubkey)
{
    const auto& c = context();
    ASSERT_EQ(c.config.plugins.size(), 1u);
    EXPECT_EQ(c.plugin_config("dialog"), nullptr);
    EXPECT_EQ(c.plugin_config("process"), nullptr);
    const auto* updater = c.plugin_config("updater");
    ASSERT_NE(updater, nullptr);
    ASSERT_TRUE(updater->is_object());
    // Exactly two entries are needed for the walk below: the iterator is dereferenced, advanced
    // once and dereferenced again without a check against the end.
    ASSERT_EQ(updater->size(), 2u);
    auto it = updater->begin();
    EXPECT_EQ(it.key(), "endpoints");
    ASSERT_TRUE(it.value().is_array());
    ASSERT_EQ(it.value().size(), 1u);
    EXPECT_EQ(it.value()[0], std::string(config::deployment::update_endpoint));
    ++it;
    EXPECT_EQ(it.key(), "pubkey");
    ASSERT_TRUE(it.value().is_string());
    EXPECT_EQ(it.value().get<std::string>(), config::deployment::update_pubkey);
    // In key order, as the update service's reader and a serialised copy see it.
    EXPECT_EQ(updater->dump().rfind("{\"endpoints\":[", 0), 0u);
}

TEST(Context, default_build_carries_the_default_endpoint_and_a_152_character_key)
{
    // A build with its own endpoint has values this test cannot know, so it is skipped, not
    // failed. The test above compares with the deployment constants and holds for either build.
    if (config::deployment::update_endpoint != config::deployment::default_update_endpoint) {
        GTEST_SKIP() << "built with a deployment endpoint of its own";
    }
    const auto& updater = *context().plugin_config("updater");
    EXPECT_EQ(updater["endpoints"][0], "https://releases.tallyvox.invalid/tallyvox-releases/updates/latest.json");
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
}

// The lookup falls back to the index page instead of reporting a miss. The paths include an empty
// one, one with a trailing slash, an escaped letter (%69 is "i") and a percent escape cut short,
// which must not make the lookup fail.
TEST(Context, every_request_path_is_answered_with_the_placeholder_page)
{
    const auto& assets = context().assets;
    for (const char* path :
         {"/", "/index.html", "/index", "/no/such/page", "", "/index.html/", "/%69ndex.html", "/a%2"}) {
        SCOPED_TRACE(path);
        auto served = assets.lookup(path);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->key, "/index.html");
        EXPECT_EQ(served->mime_type, "text/html");
        ASSERT_EQ(served->bytes.size(), 80u);
        EXPECT_EQ(text(served->bytes), placeholder_page);
    }
}

TEST(Context, the_store_holds_one_brotli_asset_that_decodes_to_the_page)
{
    const auto& assets = context().assets;
    ASSERT_EQ(assets.assets().size(), 1u);
    const auto* stored = assets.find("/index.html");
    ASSERT_NE(stored, nullptr);
    // The recorded size is that of the decoded page, not of the compressed bytes, and it is what
    // the decoder is given as the expected length.
    EXPECT_EQ(stored->size, 80u);
    // Quality 11 with a 22-bit window: Debian 12's encoder makes 54 bytes of this page;
    // anything larger than 56 means the build lost its compression settings.
    EXPECT_LE(stored->stored.size(), 56u);
    ASSERT_FALSE(stored->stored.empty());
    // The stream header's WBITS field: a set first bit, then window bits - 17.
    EXPECT_EQ(stored->stored[0] & 1, 1);
    // Bits 1 to 3 must hold 5, since 5 + 17 = 22; with the set first bit, the low four bits of the
    // first byte are 1011.
    EXPECT_EQ(((stored->stored[0] >> 1) & 7) + 17, 22);
    auto decoded = config::brotli_decompress(stored->stored, stored->size);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(text(*decoded), placeholder_page);
    // A stored form that does not give exactly the recorded size is never served.
    EXPECT_FALSE(config::brotli_decompress(stored->stored, stored->size - 1));
    EXPECT_FALSE(config::brotli_decompress(stored->stored, stored->size + 1));
    // The last case keeps the right size but drops the final compressed byte, so an incomplete
    // stream is refused too. Dropping a byte is valid because the store was asserted not to be
    // empty.
    EXPECT_FALSE(config::brotli_decompress(stored->stored.first(stored->stored.size() - 1), stored->size));
    EXPECT_TRUE(assets.global_csp_hashes.empty());
    EXPECT_TRUE(assets.html_csp_hashes.empty());
}

TEST(Context, default_window_icon_is_32_by_32_rgba)
{
    const auto& icon = context().default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 x 32 pixels of four bytes each make 4096.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // The corners lie outside the rounded square and are transparent; the centre is drawn.
    EXPECT_EQ(icon.rgba[3], 0);
    // Alpha is the fourth byte of a pixel, so row 16, column 16 is found at (16 * 32 + 16) * 4 + 3
    // = 2115.
    EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(Context, two_contexts_are_equal_and_independent)
{
    auto a = config::make_context();
    auto b = config::make_context();
    EXPECT_EQ(a.config.plugins.at("updater"), b.config.plugins.at("updater"));
    EXPECT_EQ(a.acl.allowed_commands.size(), b.acl.allowed_commands.size());
    // Equal addresses, not just equal pixels: both contexts refer to one pixel array, so making a
    // context does not copy the icon.
    EXPECT_EQ(a.default_window_icon.rgba.data(), b.default_window_icon.rgba.data());
}

}  // namespace

namespace {

TEST(Context, icon_pixels_are_those_of_the_png_as_imagemagick_decodes_it)
{
    const std::vector<std::string> command = {"convert", test_support::paths::window_icon_png, "-depth", "8", "rgba:-"};
    const auto decoded = test_support::run({.argv = command, .in = test_support::Stream::inherit()});
    ASSERT_EQ(decoded.status, 0) << "convert " << test_support::paths::window_icon_png << ": " << decoded.err;
    // At most 8192 bytes are kept, twice the 4096 expected: enough for an oversized decode to fail
    // the size check below without copying all of it.
    const std::vector<std::uint8_t> expected(decoded.out.begin(),
                                             decoded.out.begin() + std::min<std::size_t>(decoded.out.size(), 8192));
    const auto& rgba = context().default_window_icon.rgba;
    // Must stop the test on a mismatch, because std::equal reads as many bytes from the decoded
    // side as the icon has.
    ASSERT_EQ(expected.size(), rgba.size());
    EXPECT_TRUE(std::equal(rgba.begin(), rgba.end(), expected.begin()));
}

}  // namespace
