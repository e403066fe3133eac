// The asset lookup rule and the content types, as pure functions.
#include "config/assets.h"

#include <gtest/gtest.h>

namespace {

using Keys = std::vector<std::string>;

// Turns a request path into an ordered list of candidate keys and serves the first one the store
// can supply. The order is the path itself, the path with ".html", the path with "/index.html",
// and finally the root "/index.html". The first tests check the key list, the decoding and the
// content type alone; the last two run them together through AssetStore.
TEST(AssetLookup, keys_are_tried_in_order)
{
    struct Row {
        const char* path;
        Keys keys;
    };
    // An empty path becomes "/index.html" before the suffixes are added, so that key appears
    // twice; duplicates are kept.
    const Row rows[] = {
        {"/", {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
        {"", {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
        {"/index", {"/index", "/index.html", "/index/index.html", "/index.html"}},
        {"/docs/", {"/docs", "/docs.html", "/docs/index.html", "/index.html"}},
        {"/a%20b", {"/a b", "/a b.html", "/a b/index.html", "/index.html"}},
        // Only one trailing "/" is dropped, before decoding.
        {"/x//", {"/x/", "/x/.html", "/x//index.html", "/index.html"}},
        {"/x%2F", {"/x/", "/x/.html", "/x//index.html", "/index.html"}},
        // A path without a leading "/" is taken as it is.
        {"app.js", {"/app.js", "/app.js.html", "/app.js/index.html", "/index.html"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(config::lookup_asset_keys(row.path), row.keys) << row.path;
    }
}

// Decoding is a single pass: "%2541" gives "%41", not "A". In "%%41" the first "%" has no two hex
// digits after it and stays, then "%41" becomes "A".
TEST(AssetLookup, percent_decoding_keeps_malformed_escapes)
{
    const std::pair<const char*, const char*> rows[] = {
        {"a%41b", "aAb"}, {"%e2%80%a6", "\xe2\x80\xa6"},
        {"%", "%"},       {"%4", "%4"},
        {"%zz", "%zz"},   {"100%", "100%"},
        {"%%41", "%A"},   {"%2541", "%41"},
    };
    for (auto [in, out] : rows)
        EXPECT_EQ(config::percent_decode(in), out) << in;
    // The length is given explicitly because a plain C string would end at the zero byte.
    EXPECT_EQ(config::percent_decode("a%00b"), std::string("a\0b", 3));
}

// The extension is matched without regard to case, and an unknown or absent one falls back to
// application/octet-stream.
TEST(AssetLookup, content_type_by_extension)
{
    const std::pair<const char*, const char*> rows[] = {
        {"/index.html", "text/html"},
        {"/INDEX.HTM", "text/html"},
        {"/app.js", "text/javascript"},
        {"/style.css", "text/css"},
        {"/data.json", "application/json"},
        {"/logo.svg", "image/svg+xml"},
        {"/icon.png", "image/png"},
        {"/x.wasm", "application/wasm"},
        {"/README", "application/octet-stream"},
        {"/dir.d/README", "application/octet-stream"},  // the dot is in a folder name
        {"/archive.xyz", "application/octet-stream"},
    };
    for (auto [path, type] : rows)
        EXPECT_EQ(config::mime_type_for(path), type) << path;
}

TEST(AssetLookup, a_store_answers_the_first_key_that_exists)
{
    // Stored forms made by hand: a Brotli stream of one uncompressed meta-block is
    // enough here, and "" encodes as the single byte 0x06.
    static const std::uint8_t empty_stream[] = {0x06};
    std::map<std::string, config::StoredAsset, std::less<>> entries{
        {"/about.html", {empty_stream, 0}},
        {"/docs/index.html", {empty_stream, 0}},
        {"/app.js", {empty_stream, 0}},
    };
    config::AssetStore store(std::move(entries));
    // "/docs/" succeeds on its third candidate, after "/docs" and "/docs.html" are missed.
    // "/nothing" fails on all four.
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"/about", "/about.html"},
        {"/docs/", "/docs/index.html"},
        {"/app.js", "/app.js"},
        {"/nothing", std::nullopt},  // no index.html here
    };
    for (auto [path, key] : rows) {
        auto served = store.lookup(path);
        // Stops the test on a mismatch, so that key is known to hold a value when it is
        // dereferenced below.
        ASSERT_EQ(served.has_value(), key.has_value()) << path;
        if (served) {
            EXPECT_EQ(served->key, *key);
            EXPECT_EQ(served->mime_type, config::mime_type_for(*key));
            EXPECT_TRUE(served->bytes.empty());
        }
    }
}

// The key exists but its bytes do not decode, so get returns nothing. lookup has no other stored
// candidate to fall back on and returns nothing too.
TEST(AssetLookup, a_damaged_stored_form_is_not_served)
{
    static const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
    std::map<std::string, config::StoredAsset, std::less<>> entries{{"/index.html", {garbage, 10}}};
    config::AssetStore store(std::move(entries));
    EXPECT_FALSE(store.get("/index.html"));
    EXPECT_FALSE(store.lookup("/"));
}

}  // namespace
