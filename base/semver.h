// Semantic Versioning 2.0 parsing and rendering, with the release order of the
// updater, which (unlike SemVer) also ranks build metadata.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Version {
public:
    static std::expected<Version, std::string> parse(std::string_view text);

    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // dot-separated pre-release identifiers
    std::vector<std::string> build;  // dot-separated build-metadata identifiers

    std::string to_string() const;

    // Release order: numbers, then pre-release (SemVer), then build metadata.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace base
