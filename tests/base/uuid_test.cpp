/*
 * Checks that base::uuid_v4 yields well-formed, distinct random identifiers and passes on a
 * failure of its random source. The fixed bits are tested apart from the randomness by feeding
 * known bytes to uuid_v4_from_bytes.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace {

// The length is checked first, which keeps the fixed positions read below within the text.
bool has_v4_form(const std::string& text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    // Position 14 holds the version. The top two bits of the digit at 19 are the variant, binary
    // 10, which leaves 8, 9, a or b.
    return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

TEST(Uuid, is_lower_case_hyphenated_version_4)
{
    for (int i = 0; i < 100; ++i) {
        auto id = base::uuid_v4();
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_TRUE(has_v4_form(*id)) << *id;
    }
}

TEST(Uuid, sets_the_version_and_variant_bits_of_any_bytes)
{
    std::array<std::uint8_t, 16> ones;
    ones.fill(0xFF);
    // Byte 6 turns from ff into 4f and byte 8 into bf; the other bits stay.
    EXPECT_EQ(base::uuid_v4_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(base::uuid_v4_from_bytes({}), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, values_are_unique)
{
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i)
        seen.insert(base::uuid_v4().value());
    EXPECT_EQ(seen.size(), 10000u);
}

TEST(Uuid, a_failing_random_source_gives_its_system_error)
{
    // The source reports failure by returning an errno value.
    auto id = base::uuid_v4([](std::span<std::uint8_t>) { return ENOSYS; });
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().errno_value, ENOSYS);
    EXPECT_NE(id.error().message().find("getrandom"), std::string::npos);
}

}  // namespace
