// The embedded asset store: the front-end files compiled into the shell, stored
// Brotli-compressed and decompressed when served to the local-content scheme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct StoredAsset {
    std::span<const std::uint8_t> stored;  // Brotli stream in static storage
    std::size_t size = 0;                  // size once decompressed
};

struct ServedAsset {
    std::string key;                  // the store key that answered, "/index.html"
    std::string mime_type;            // by the key's extension, "text/html"
    std::vector<std::uint8_t> bytes;  // decompressed
};

class AssetStore {
public:
    AssetStore() = default;
    explicit AssetStore(std::map<std::string, StoredAsset, std::less<>> assets) : assets_(std::move(assets)) {}

    // The built-in store: the files of the front-end distribution.
    static AssetStore embedded();

    // The stored (compressed) form under `key` ("/index.html"), or nullptr.
    const StoredAsset* find(std::string_view key) const;
    // The decompressed bytes under `key`, or nothing when there is no such asset
    // or its stored form does not decode to its recorded size.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

    // Answers a request path of local content; see lookup_asset_keys() for the order.
    std::optional<ServedAsset> lookup(std::string_view request_path) const;

    const std::map<std::string, StoredAsset, std::less<>>& assets() const { return assets_; }

    // Content-security-policy hashes, for every HTML page and per page. Both are
    // empty: the shell sets no policy on local content.
    std::vector<std::string> global_csp_hashes;
    std::map<std::string, std::vector<std::string>> html_csp_hashes;

private:
    std::map<std::string, StoredAsset, std::less<>> assets_;
};

// The store keys tried, in order, for a request path: a trailing "/" is dropped and
// percent-escapes are decoded; an empty path means "index.html"; otherwise the leading
// "/" is dropped; then the path, path + ".html", path + "/index.html" and "index.html".
// Keys are given with their leading "/", as the store holds them.
std::vector<std::string> lookup_asset_keys(std::string_view request_path);

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The content type for a path by its extension; "application/octet-stream" if unknown.
std::string_view mime_type_for(std::string_view path);

// Decompresses a Brotli stream that must give exactly `size` bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored, std::size_t size);

}  // namespace config
