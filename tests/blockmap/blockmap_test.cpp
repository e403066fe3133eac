#include "update/blockmap.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "tests/blockmap/random_bytes.h"

namespace {

using update::blockmap_entry_size;
using update::blockmap_header_size;

using blockmap_tests::random_bytes;

// A package of a few chunks, its last one shorter than the minimum.
const std::vector<std::uint8_t>& package()
{
    static const auto bytes = random_bytes(600 * 1024 + 123, 7);
    return bytes;
}

std::vector<std::uint8_t> good_map()
{
    return update::encode_blockmap(update::make_blockmap(package()));
}

void put(std::vector<std::uint8_t>& map, std::size_t at, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        map[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get(const std::vector<std::uint8_t>& map, std::size_t at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | map[at + static_cast<std::size_t>(i)];
    return value;
}

std::size_t entry(std::size_t index)
{
    return blockmap_header_size + index * blockmap_entry_size;
}

TEST(BlockMap, a_written_map_reads_back_as_the_package_s_chunks)
{
    const auto map = update::make_blockmap(package());
    ASSERT_GE(map.chunks.size(), 4u);
    EXPECT_LT(map.chunks.back().length, update::chunking_parameters.min_size) << "the fixture's last chunk is short";
    const auto encoded = update::encode_blockmap(map);
    EXPECT_EQ(encoded.size(), blockmap_header_size + map.chunks.size() * blockmap_entry_size);
    auto read = update::decode_blockmap(encoded);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->package_length, package().size());
    EXPECT_EQ(read->chunks, map.chunks);
}

struct Malformed {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> mutate;
    const char* error;  // a part of the reader's message
};
void PrintTo(const Malformed& c, std::ostream* out)
{
    *out << c.name;
}

class MalformedBlockMap : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedBlockMap, is_refused_with_the_field_that_is_wrong)
{
    auto map = good_map();
    GetParam().mutate(map);
    auto read = update::decode_blockmap(map);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(GetParam().error), std::string::npos) << read.error();
    EXPECT_EQ(read.error().rfind("invalid block map: ", 0), 0u) << read.error();
}

INSTANTIATE_TEST_SUITE_P(
    Fields, MalformedBlockMap,
    ::testing::Values(
        Malformed{"empty", [](auto& m) { m.clear(); }, "shorter than its header"},
        Malformed{"header_cut_short", [](auto& m) { m.resize(blockmap_header_size - 1); }, "shorter than its header"},
        Malformed{"wrong_magic", [](auto& m) { m[0] = 'X'; }, "wrong magic"},
        Malformed{"magic_without_its_line_feed", [](auto& m) { m[7] = 0; }, "wrong magic"},
        Malformed{"format_version_2", [](auto& m) { put(m, 8, 2, 2); }, "unknown format version 2"},
        Malformed{"format_version_0", [](auto& m) { put(m, 8, 0, 2); }, "unknown format version 0"},
        Malformed{"another_hash_algorithm", [](auto& m) { put(m, 10, 2, 2); }, "unknown hash algorithm 2"},
        Malformed{"another_minimum", [](auto& m) { put(m, 12, 8192, 4); }, "minimum chunk length 8192"},
        Malformed{"another_average", [](auto& m) { put(m, 16, 32768, 4); }, "average chunk length 32768"},
        Malformed{"another_maximum", [](auto& m) { put(m, 20, 1 << 20, 4); }, "maximum chunk length 1048576"},
        Malformed{"package_length_zero", [](auto& m) { put(m, 24, 0, 8); }, "package length is zero"},
        Malformed{"package_length_beyond_the_limit",
                  [](auto& m) { put(m, 24, update::max_blockmap_package_length + 1, 8); }, "is too large"},
        // Lengths that do not match the chunks they claim.
        Malformed{"package_length_one_more", [](auto& m) { put(m, 24, get(m, 24, 8) + 1, 8); }, "the chunks cover"},
        Malformed{"package_length_one_less", [](auto& m) { put(m, 24, get(m, 24, 8) - 1, 8); },
                  "ends past the package length"},
        Malformed{"chunk_count_one_more", [](auto& m) { put(m, 32, get(m, 32, 4) + 1, 4); },
                  "does not match the map's length"},
        Malformed{"chunk_count_one_less", [](auto& m) { put(m, 32, get(m, 32, 4) - 1, 4); },
                  "does not match the map's length"},
        Malformed{"chunk_count_huge", [](auto& m) { put(m, 32, 0xffffffff, 4); }, "does not match the map's length"},
        Malformed{"last_entry_cut_short", [](auto& m) { m.pop_back(); }, "does not match the map's length"},
        Malformed{"a_byte_after_the_last_entry", [](auto& m) { m.push_back(0); }, "does not match the map's length"},
        Malformed{"first_chunk_not_at_zero", [](auto& m) { put(m, entry(0), 1, 8); }, "chunk 0 starts at 1, not at 0"},
        Malformed{"a_gap_before_a_chunk", [](auto& m) { put(m, entry(2), get(m, entry(2), 8) + 1, 8); },
                  "chunk 2 starts at"},
        Malformed{"chunks_overlapping", [](auto& m) { put(m, entry(2), get(m, entry(2), 8) - 1, 8); },
                  "chunk 2 starts at"},
        Malformed{"a_chunk_of_length_zero", [](auto& m) { put(m, entry(1) + 8, 0, 4); },
                  "chunk 1 length 0 is out of range"},
        Malformed{"a_chunk_above_the_maximum", [](auto& m) { put(m, entry(1) + 8, 256 * 1024 + 1, 4); },
                  "chunk 1 length 262145 is out of range"},
        Malformed{"a_short_chunk_that_is_not_the_last", [](auto& m) { put(m, entry(0) + 8, 1000, 4); },
                  "chunk 0 is shorter than the minimum"},
        Malformed{"the_last_chunk_ending_past_the_package",
                  [](auto& m) {
                      const std::size_t last = get(m, 32, 4) - 1;
                      put(m, entry(last) + 8, get(m, entry(last) + 8, 4) + 1, 4);
                  },
                  "ends past the package length"},
        Malformed{"longer_than_the_limit", [](auto& m) { m.resize(update::max_blockmap_size + 1); },
                  "longer than 4194304 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
