#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii.h"
#include "config/embedded.h"

namespace config {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

struct MimeEntry {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array mime_types{
    MimeEntry{"html", "text/html"},        MimeEntry{"htm", "text/html"},
    MimeEntry{"js", "text/javascript"},    MimeEntry{"mjs", "text/javascript"},
    MimeEntry{"css", "text/css"},          MimeEntry{"json", "application/json"},
    MimeEntry{"txt", "text/plain"},        MimeEntry{"svg", "image/svg+xml"},
    MimeEntry{"png", "image/png"},         MimeEntry{"jpg", "image/jpeg"},
    MimeEntry{"jpeg", "image/jpeg"},       MimeEntry{"gif", "image/gif"},
    MimeEntry{"webp", "image/webp"},       MimeEntry{"ico", "image/vnd.microsoft.icon"},
    MimeEntry{"wasm", "application/wasm"}, MimeEntry{"woff", "font/woff"},
    MimeEntry{"woff2", "font/woff2"},      MimeEntry{"ttf", "font/ttf"},
    MimeEntry{"map", "application/json"},  MimeEntry{"xml", "application/xml"},
};

}  // namespace

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string_view mime_type_for(std::string_view path)
{
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    auto extension = name.substr(dot + 1);
    for (const auto& entry : mime_types) {
        if (base::equal_ignoring_case(entry.extension, extension))
            return entry.type;
    }
    return "application/octet-stream";
}

std::vector<std::string> lookup_asset_keys(std::string_view request_path)
{
    if (request_path.ends_with('/'))
        request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    return {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored, std::size_t size)
{
    std::vector<std::uint8_t> out(size);
    std::size_t decoded = out.size();
    // The decoder fails when the stream needs more room than the recorded size, and a
    // shorter result is caught below, so a stale or damaged stored form never serves.
    if (BrotliDecoderDecompress(stored.size(), stored.data(), &decoded, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != size) {
        return std::nullopt;
    }
    return out;
}

AssetStore AssetStore::embedded()
{
    std::map<std::string, StoredAsset, std::less<>> assets;
    for (const auto& asset : embedded::assets()) {
        assets.emplace(std::string(asset.key), StoredAsset{asset.stored, asset.size});
    }
    return AssetStore(std::move(assets));
}

const StoredAsset* AssetStore::find(std::string_view key) const
{
    auto it = assets_.find(key);
    return it == assets_.end() ? nullptr : &it->second;
}

std::optional<std::vector<std::uint8_t>> AssetStore::get(std::string_view key) const
{
    const StoredAsset* asset = find(key);
    if (!asset)
        return std::nullopt;
    return brotli_decompress(asset->stored, asset->size);
}

std::optional<ServedAsset> AssetStore::lookup(std::string_view request_path) const
{
    for (auto& key : lookup_asset_keys(request_path)) {
        if (!find(key))
            continue;
        auto bytes = get(key);
        if (!bytes)
            return std::nullopt;
        auto type = mime_type_for(key);
        return ServedAsset{std::move(key), std::string(type), std::move(*bytes)};
    }
    return std::nullopt;
}

}  // namespace config
