/*
 * Checks the block map, the list of chunks that make up a package, in both of its formats. Maps
 * written from a generated package must read back with the same chunks, and damaged maps must be
 * refused with a message about the field at fault. For the first format a good map is encoded and
 * then patched byte by byte. The current format keeps its list in a Brotli stream, so its maps are
 * assembled by hand from a header and a body. Both routes end in update::decode_blockmap, which
 * picks the format by the version in the header.
 */
#include "update/blockmap.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "tests/blockmap/random_bytes.h"
#include "update/blockmap_writer.h"

namespace {

using update::blockmap_entry_size;
using update::blockmap_header_size;

using blockmap_tests::random_bytes;

// A package of a few chunks, its last one shorter than the minimum.
const std::vector<std::uint8_t>& package()
{
    // Generated once and shared, so that separate calls describe the same 614523 bytes.
    static const auto bytes = random_bytes(600 * 1024 + 123, 7);
    return bytes;
}

// The first format, which the shells still read, laid out field by field.
std::vector<std::uint8_t> good_map()
{
    // Returns a new vector at each call, so a test may damage its copy.
    return update::encode_blockmap_v1(update::make_blockmap(package(), update::chunking_parameters_v1));
}

// Writes the low bytes of value at the given position, least significant first: put(map, 8, 3, 2)
// stores 03 00. Nothing is checked against the map's size, so the field must already exist.
void put(std::vector<std::uint8_t>& map, std::size_t at, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        map[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The inverse of put. It starts from the highest byte and shifts, so 00 20 00 00 reads as 0x2000,
// which is 8192.
std::uint64_t get(const std::vector<std::uint8_t>& map, std::size_t at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | map[at + static_cast<std::size_t>(i)];
    return value;
}

// Position of a chunk's entry in a first-format map. An entry opens with the chunk's offset in 8
// bytes, and its length follows in 4 bytes at +8, which is why the cases below write to entry(n) +
// 8.
std::size_t entry(std::size_t index)
{
    return blockmap_header_size + index * blockmap_entry_size;
}

TEST(BlockMap, a_written_first_format_map_reads_back_as_the_package_s_chunks)
{
    const auto map = update::make_blockmap(package(), update::chunking_parameters_v1);
    // The malformed cases patch entries 0 to 2 of a map of this same package and rely on none of
    // them being the last.
    ASSERT_GE(map.chunks.size(), 4u);
    EXPECT_LT(map.chunks.back().length, update::chunking_parameters_v1.min_size) << "the fixture's last chunk is short";
    const auto encoded = update::encode_blockmap_v1(map);
    // The first format is a header and fixed-size entries with nothing between or after them.
    EXPECT_EQ(encoded.size(), blockmap_header_size + map.chunks.size() * blockmap_entry_size);
    auto read = update::decode_blockmap(encoded);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->package_length, package().size());
    EXPECT_EQ(read->chunks, map.chunks);
}

struct Malformed {
    // Also becomes the last part of the test's name, so it must be unique in its table and made of
    // letters, digits and underscores.
    const char* name;
    // Damages a valid map in place; the rest of the map stays as the encoder wrote it.
    std::function<void(std::vector<std::uint8_t>&)> mutate;
    const char* error;  // a part of the reader's message
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const Malformed& c, std::ostream* out)
{
    *out << c.name;
}

class MalformedBlockMap : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedBlockMap, is_refused_with_the_field_that_is_wrong)
{
    auto map = good_map();
    // One change to an otherwise good map, so that the message can be traced to that change.
    GetParam().mutate(map);
    auto read = update::decode_blockmap(map);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(GetParam().error), std::string::npos) << read.error();
    // A search backwards from position 0 can match only at the start, so the message must begin
    // with this prefix.
    EXPECT_EQ(read.error().rfind("invalid block map: ", 0), 0u) << read.error();
}

// The patched positions follow the header: magic at 0, format version at 8, hash algorithm at 10,
// the three chunk sizes at 12, 16 and 20, package length at 24 and chunk count at 32. Changing the
// package length by one either way gives two different errors: one more leaves a byte that no
// chunk covers, one less makes the last chunk run past the end.
INSTANTIATE_TEST_SUITE_P(
    Fields, MalformedBlockMap,
    ::testing::Values(
        Malformed{"empty", [](auto& m) { m.clear(); }, "shorter than its header"},
        Malformed{"header_cut_short", [](auto& m) { m.resize(blockmap_header_size - 1); }, "shorter than its header"},
        Malformed{"wrong_magic", [](auto& m) { m[0] = 'X'; }, "wrong magic"},
        Malformed{"magic_without_its_line_feed", [](auto& m) { m[7] = 0; }, "wrong magic"},
        Malformed{"format_version_3", [](auto& m) { put(m, 8, 3, 2); }, "unknown format version 3"},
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
                      // The count gives the last entry's index. Lengthening that chunk by one byte
                      // keeps its offset right, so only its end is wrong.
                      const std::size_t last = get(m, 32, 4) - 1;
                      put(m, entry(last) + 8, get(m, entry(last) + 8, 4) + 1, 4);
                  },
                  "ends past the package length"},
        Malformed{"longer_than_the_limit", [](auto& m) { m.resize(update::max_blockmap_size + 1); },
                  "longer than 4194304 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A map of the current format made by hand: its header, hash length and a
// Brotli stream of `body`, so that each field can be wrong on its own.
std::vector<std::uint8_t> v2_map(std::uint64_t package_length, std::uint32_t count, std::uint8_t hash_length,
                                 const std::vector<std::uint8_t>& body,
                                 update::ChunkingParameters parameters = update::chunking_parameters)
{
    // Starts zeroed, so a header byte that is not set below is 0.
    std::vector<std::uint8_t> map(update::blockmap_v2_header_size);
    std::copy(update::blockmap_magic.begin(), update::blockmap_magic.end(), map.begin());
    // Format version 2, then hash algorithm 1, the two fields that share the first format's
    // positions.
    put(map, 8, 2, 2);
    put(map, 10, 1, 2);
    put(map, 12, parameters.min_size, 4);
    put(map, 16, parameters.average_size, 4);
    put(map, 20, parameters.max_size, 4);
    put(map, 24, package_length, 8);
    put(map, 32, count, 4);
    // The single byte after the chunk count, which takes up 32 to 35.
    map[36] = hash_length;
    // The variable serves both ways: it tells the encoder how much room there is, and afterwards
    // holds the number of bytes written. Only that many are appended to the header.
    std::size_t size = BrotliEncoderMaxCompressedSize(body.size()) + 16;
    std::vector<std::uint8_t> stream(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, body.size(), body.data(), &size, stream.data()));
    map.insert(map.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(size));
    return map;
}

// Chunk lengths as LEB128, then `count` hashes of `hash_length` bytes each.
std::vector<std::uint8_t> v2_body(std::initializer_list<std::uint32_t> lengths, std::size_t hash_length)
{
    // Neither the lengths nor the hashes need to fit a real package, because the decoder sees the
    // map alone.
    std::vector<std::uint8_t> body;
    for (std::uint32_t length : lengths) {
        do {
            // Seven bits go out at a time, lowest first, with the top bit set while more follow.
            // 2048 becomes 80 10, and 904 becomes 88 07. The loop tests at its end, so a length of
            // 0 would still take one byte.
            body.push_back(static_cast<std::uint8_t>((length & 0x7F) | (length > 0x7F ? 0x80 : 0)));
            length >>= 7;
        } while (length);
    }
    // Each hash byte is AB, a value that cannot be mistaken for zero filling. For the usual three
    // chunks with 4-byte hashes the body is 6 bytes of lengths and 12 of hashes.
    body.resize(body.size() + lengths.size() * hash_length, 0xAB);
    return body;
}

TEST(BlockMap, the_current_format_keeps_short_hashes_and_reads_back_as_the_package_s_chunks)
{
    const auto map = update::make_blockmap(package());
    ASSERT_GE(map.chunks.size(), 20u) << "small chunks";
    const auto encoded = update::encode_blockmap(map);
    const auto first_format =
        update::encode_blockmap_v1(update::make_blockmap(package(), update::chunking_parameters_v1));
    // Not much more than the hashes it keeps, and far below the first format
    // per chunk.
    EXPECT_LT(encoded.size(), update::blockmap_v2_header_size + map.chunks.size() * (update::blockmap_hash_length + 3));
    // Put the other way round, the bytes spent per chunk must stay under a fortieth of the whole
    // first-format map.
    EXPECT_LT(encoded.size() * 4, first_format.size() * map.chunks.size() / 10);
    auto read = update::decode_blockmap(encoded);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->package_length, package().size());
    // The reader takes the chunk sizes from the header, so they have to survive the trip as well.
    EXPECT_EQ(read->parameters, update::chunking_parameters);
    EXPECT_EQ(read->hash_length, update::blockmap_hash_length);
    ASSERT_EQ(read->chunks.size(), map.chunks.size());
    for (std::size_t i = 0; i < map.chunks.size(); ++i) {
        EXPECT_EQ(read->chunks[i].offset, map.chunks[i].offset);
        EXPECT_EQ(read->chunks[i].length, map.chunks[i].length);
        // The map holds shortened hashes, so the chunks cannot be compared whole as they are for
        // the first format; the original hash is cut to the same length first.
        EXPECT_EQ(read->chunks[i].hash, update::truncated_hash(map.chunks[i].hash, update::blockmap_hash_length));
    }
}

TEST(BlockMap, a_hand_made_map_of_the_current_format_reads)
{
    // The lengths add up to exactly 5000. The last chunk alone may be shorter than the minimum of
    // 2048.
    auto read = update::decode_blockmap(v2_map(5000, 3, 4, v2_body({2048, 2048, 904}, 4)));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->chunks.size(), 3u);
    // Offsets are not stored in this format; the reader adds up the lengths before each chunk,
    // here 2048 + 2048.
    EXPECT_EQ(read->chunks[2].offset, 4096u);
    EXPECT_EQ(read->chunks[2].length, 904u);
    EXPECT_EQ(read->chunks[1].hash[3], 0xAB);
    // A short hash fills the front of the full-size field, and the bytes after it are zero.
    EXPECT_EQ(read->chunks[1].hash[4], 0);
}

struct MalformedV2 {
    const char* name;
    // Builds the whole map instead of patching one, since the list lies inside a compressed
    // stream. It is called when the test runs, not when the table is set up.
    std::function<std::vector<std::uint8_t>()> map;
    const char* error;
};
void PrintTo(const MalformedV2& c, std::ostream* out)
{
    *out << c.name;
}

class MalformedBlockMapV2 : public ::testing::TestWithParam<MalformedV2> {};

TEST_P(MalformedBlockMapV2, is_refused_with_the_field_that_is_wrong)
{
    auto read = update::decode_blockmap(GetParam().map());
    ASSERT_FALSE(read);
    // Each map is meant to break one rule while the checks that come before it still pass, so the
    // message tells which check refused it.
    EXPECT_NE(read.error().find(GetParam().error), std::string::npos) << read.error();
}

INSTANTIATE_TEST_SUITE_P(
    Fields, MalformedBlockMapV2,
    ::testing::Values(
        MalformedV2{"header_cut_short",
                    [] {
                        auto m = v2_map(5000, 3, 4, v2_body({2048, 2048, 904}, 4));
                        // One byte less than a full header, whatever the body held.
                        m.resize(update::blockmap_v2_header_size - 1);
                        return m;
                    },
                    "shorter than its header"},
        MalformedV2{"an_average_that_is_no_power_of_two",
                    [] {
                        // 3000 lies between the minimum and the maximum, so not being a power of
                        // two is its only fault.
                        return v2_map(5000, 3, 4, v2_body({2048, 2048, 904}, 4), {2048, 3000, 65536});
                    },
                    "are out of range"},
        MalformedV2{"a_minimum_below_the_floor",
                    [] {
                        // The sizes are in order and the average is a power of two, which leaves
                        // the minimum of 64 to be refused.
                        return v2_map(5000, 3, 4, v2_body({2048, 2048, 904}, 4), {64, 1024, 65536});
                    },
                    "are out of range"},
        MalformedV2{"a_maximum_above_the_ceiling",
                    [] {
                        // The maximum is 8388608 here, against 65536 in the maps that pass.
                        return v2_map(5000, 3, 4, v2_body({2048, 2048, 904}, 4), {2048, 8192, 8u << 20});
                    },
                    "are out of range"},
        MalformedV2{"package_length_zero",
                    [] {
                        return v2_map(0, 3, 4, v2_body({2048, 2048, 904}, 4));
                    },
                    "package length is zero"},
        MalformedV2{"package_length_beyond_the_limit",
                    [] {
                        return v2_map(update::max_blockmap_package_length + 1, 3, 4, v2_body({2048, 2048, 904}, 4));
                    },
                    "is too large"},
        MalformedV2{"more_chunks_than_the_package_can_hold",
                    [] {
                        // All chunks but the last need 2048 bytes, so four chunks would take more
                        // than 3 * 2048 = 6144 bytes of a 5000-byte package.
                        return v2_map(5000, 4, 4, v2_body({2048, 2048, 904}, 4));
                    },
                    "does not fit"},
        MalformedV2{"too_few_chunks_for_the_package",
                    [] {
                        // Three chunks of at most 65536 bytes cover 196608, far less than the
                        // 1048576 claimed.
                        return v2_map(1 << 20, 3, 4, v2_body({2048, 2048, 904}, 4));
                    },
                    "does not fit"},
        // A tiny map that claims a huge chunk list is refused before its list is made.
        MalformedV2{"more_chunks_than_any_map_may_list",
                    [] { return v2_map(std::uint64_t{1} << 30, (1 << 18) + 1, 4, v2_body({2048}, 4)); },
                    "does not fit"},
        MalformedV2{"hash_length_below_the_floor",
                    [] {
                        // The body is built with the same hash length as the header claims, so the
                        // two agree and only the range check can refuse it.
                        return v2_map(5000, 3, 3, v2_body({2048, 2048, 904}, 3));
                    },
                    "hash length 3 is out of range"},
        MalformedV2{"hash_length_above_a_hash",
                    [] {
                        return v2_map(5000, 3, 33, v2_body({2048, 2048, 904}, 33));
                    },
                    "hash length 33 is out of range"},
        MalformedV2{"a_stream_that_does_not_decode",
                    [] {
                        auto m = v2_map(5000, 3, 4, v2_body({2048, 2048, 904}, 4));
                        // Takes the end off the Brotli stream, so the decoder never reaches a
                        // finished state.
                        m.resize(m.size() - 2);
                        return m;
                    },
                    "does not decode"},
        MalformedV2{"a_stream_that_decodes_to_far_more",
                    [] { return v2_map(5000, 3, 4, std::vector<std::uint8_t>(1 << 20, 0)); }, "does not decode"},
        MalformedV2{"hashes_cut_short",
                    [] {
                        auto body = v2_body({2048, 2048, 904}, 4);
                        // The hashes are counted from the end, 3 * 4 = 12 bytes, so the missing
                        // byte is felt in the lengths: 5 bytes remain, 80 10 80 10 88, and the
                        // third length lacks its final byte.
                        body.pop_back();
                        return v2_map(5000, 3, 4, body);
                    },
                    "length is cut short"},
        MalformedV2{"a_byte_more_in_the_list",
                    [] {
                        auto body = v2_body({2048, 2048, 904}, 4);
                        // Turns the lengths into 80 10 80 10 88 01 07. The third now reads as 136
                        // and ends early, so 07 is left over as a fourth length.
                        body.insert(body.begin() + 5, 0x01);
                        return v2_map(5000, 3, 4, body);
                    },
                    "holds more than 3 chunks"},
        MalformedV2{"a_short_chunk_that_is_not_the_last",
                    [] {
                        // The sum is still 5000, so nothing but the short chunk in the middle is
                        // wrong.
                        return v2_map(5000, 3, 4, v2_body({2048, 904, 2048}, 4));
                    },
                    "chunk 1 is shorter"},
        MalformedV2{"a_chunk_above_the_maximum",
                    [] {
                        // 65537 is one above the maximum, and 4463 makes up the 70000, so the
                        // total is right.
                        return v2_map(70000, 2, 4, v2_body({65537, 4463}, 4));
                    },
                    "chunk 0 length 65537 is out of range"},
        MalformedV2{"chunks_past_the_package",
                    [] {
                        // One byte too many: the last chunk would end at 5001.
                        return v2_map(5000, 3, 4, v2_body({2048, 2048, 905}, 4));
                    },
                    "ends past the package length"},
        // Only a file-delta section may follow the chunk list.
        MalformedV2{"bytes_after_the_list_that_are_no_file_delta",
                    [] {
                        auto m = v2_map(5000, 3, 4, v2_body({2048, 2048, 904}, 4));
                        // Appended behind the compressed stream, not inside it. The list itself
                        // decodes, and the refusal is about what follows it.
                        m.insert(m.end(), {'T', 'V', 'X', 0});
                        return m;
                    },
                    "no file delta"},
        MalformedV2{"chunks_short_of_the_package",
                    [] {
                        // One byte too few. Each chunk is valid, so the shortfall shows only once
                        // the lengths have been added up.
                        return v2_map(5000, 3, 4, v2_body({2048, 2048, 903}, 4));
                    },
                    "the chunks cover 4999 of 5000"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
