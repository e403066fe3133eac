// The version parser and the release order: up to three versions separated by
// NUL bytes. A parsed version renders as its own text (strict parsing has one
// spelling per version), and the order is antisymmetric and transitive.
#include <compare>

#include "base/semver.h"
#include "fuzz_input.h"

namespace {

std::strong_ordering reversed(std::strong_ordering order)
{
    return order < 0   ? std::strong_ordering::greater
           : order > 0 ? std::strong_ordering::less
                       : std::strong_ordering::equal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Fields fields(data, size);
    std::vector<base::Version> versions;
    for (int i = 0; i < 3; ++i) {
        std::string_view text = fields.next();
        auto version = base::Version::parse(text);
        if (!version) {
            FUZZ_CHECK(!version.error().empty());
            continue;
        }
        FUZZ_CHECK(version->to_string() == text);
        FUZZ_CHECK((*version <=> *version) == 0);
        versions.push_back(std::move(*version));
    }
    for (const auto& a : versions)
        for (const auto& b : versions) {
            FUZZ_CHECK((a <=> b) == reversed(b <=> a));
            FUZZ_CHECK((a == b) == ((a <=> b) == 0));
            for (const auto& c : versions)
                if (a <= b && b <= c)
                    FUZZ_CHECK(a <= c);
        }
    return 0;
}
