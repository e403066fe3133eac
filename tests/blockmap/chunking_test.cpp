/*
 * Pins how a package is cut into chunks: the same bytes must give the published cut points, the
 * chunks must tile the input within the size bounds, and a local edit must leave the chunks away
 * from it unchanged. Each test makes its input from fixed seeds or a constant byte, cuts it
 * through update::chunk_package or update::chunk_boundaries, and judges the result by offsets,
 * lengths and hashes. One parameterised suite runs over the chunking formats, another over edits
 * by kind, place and size. The tests share no mutable state.
 */
#include "update/chunking.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "tests/blockmap/random_bytes.h"

namespace {

using update::Chunk;
using update::chunking_parameters;

using blockmap_tests::random_bytes;

std::vector<std::uint64_t> offsets(const std::vector<Chunk>& chunks)
{
    std::vector<std::uint64_t> result;
    for (const Chunk& chunk : chunks)
        result.push_back(chunk.offset);
    return result;
}

// One row of the ChunkingOf suite. The name also becomes the test's suffix, where GoogleTest
// accepts only letters, digits and underscores.
struct Format {
    const char* name;
    update::ChunkingParameters parameters;
    std::size_t published_length;  // of the random input whose cut points are pinned
    std::vector<std::uint64_t> published;
};
// GoogleTest finds this overload by argument-dependent lookup; without it a failure would show the
// struct as raw bytes.
void PrintTo(const Format& f, std::ostream* out)
{
    *out << f.name;
}

class ChunkingOf : public ::testing::TestWithParam<Format> {};

TEST_P(ChunkingOf, the_same_bytes_give_the_same_chunks_and_the_cut_points_stay_as_published)
{
    // The published list holds only for this seed, this length and the bytes random_bytes makes
    // from them, so a change to any of the three fails the test although the chunker is the same.
    const auto data = random_bytes(GetParam().published_length, 1);
    const auto first = update::chunk_package(data, GetParam().parameters);
    EXPECT_EQ(update::chunk_package(data, GetParam().parameters), first);
    // The cut points are part of the block-map format: a build that cuts
    // elsewhere would match nothing of the maps already published.
    EXPECT_EQ(offsets(first), GetParam().published);
}

TEST_P(ChunkingOf, chunks_cover_the_input_in_order_within_the_bounds_and_average_near_the_average)
{
    const update::ChunkingParameters& parameters = GetParam().parameters;
    const auto data = random_bytes(16 << 20, 2);
    const auto chunks = update::chunk_package(data, parameters);
    std::uint64_t covered = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // An offset equal to the bytes covered so far rules out both a gap and an overlap; with
        // the total checked after the loop, the chunks tile the whole input.
        ASSERT_EQ(chunks[i].offset, covered);
        ASSERT_LE(chunks[i].length, parameters.max_size);
        // The last chunk takes whatever is left and may be shorter than the minimum: in the pinned
        // 256 KiB input it starts at 261718 and holds 262144 - 261718 = 426 bytes.
        if (i + 1 < chunks.size()) {
            ASSERT_GE(chunks[i].length, parameters.min_size);
        }
        EXPECT_EQ(chunks[i].hash, update::chunk_hash(std::span(data).subspan(chunks[i].offset, chunks[i].length)));
        covered += chunks[i].length;
    }
    EXPECT_EQ(covered, data.size());
    // The band is wide because cut points depend on content. For an average_size of 8192 it runs
    // from 6144 to 12288, so 16 MiB must give between 1366 and 2730 chunks.
    const double average = double(data.size()) / double(chunks.size());
    EXPECT_GT(average, 0.75 * parameters.average_size);
    EXPECT_LT(average, 1.5 * parameters.average_size);
}

// The lists hold chunk starts, so each begins with 0 and its size is the number of chunks: 14 in 1
// MiB, about 74,900 bytes each, and 32 in 256 KiB, 8192 bytes each.
INSTANTIATE_TEST_SUITE_P(Formats, ChunkingOf,
                         ::testing::Values(Format{"first_format_64_KiB",
                                                  update::chunking_parameters_v1,
                                                  1 << 20,
                                                  {0, 79202, 164199, 247298, 314967, 350602, 420034, 521594, 563087,
                                                   652767, 729080, 836868, 923526, 1001522}},
                                           Format{"current_8_KiB",
                                                  update::chunking_parameters,
                                                  256 << 10,
                                                  {0,      9887,   13915,  23577,  33145,  45462,  54543,  62884,
                                                   73822,  79202,  88292,  96734,  107178, 113827, 118132, 127923,
                                                   139078, 147531, 157136, 164199, 172031, 182124, 192209, 195988,
                                                   208140, 217100, 227444, 235684, 244929, 254028, 257309, 261718}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Chunking, inputs_at_and_around_the_bounds_are_cut_as_the_bounds_say)
{
    EXPECT_TRUE(update::chunk_boundaries({}).empty());
    // An input of exactly the minimum size leaves no room for a cut, so it must come back whole
    // from both functions.
    const auto small = random_bytes(chunking_parameters.min_size, 3);
    ASSERT_EQ(update::chunk_boundaries(small).size(), 1u);
    EXPECT_EQ(update::first_chunk_length(small), small.size());
    // Bytes with no cut point at all (every byte the same) are cut at the maximum.
    const std::vector<std::uint8_t> flat(3 * chunking_parameters.max_size + 5, 0x55);
    // Three chunks of the maximum use up all but 5 bytes, and those form the fourth chunk.
    const auto chunks = update::chunk_boundaries(flat);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].length, chunking_parameters.max_size);
    EXPECT_EQ(chunks[3].length, 5u);
}

enum class Edit { Insert, Remove, Change };
enum class Where { Start, Middle, End };

struct EditCase {
    const char* name;
    Edit edit;
    Where where;
    std::size_t bytes;
};

void PrintTo(const EditCase& c, std::ostream* out)
{
    *out << c.name;
}

class Resynchronisation : public ::testing::TestWithParam<EditCase> {};

// After an edit only the chunks around it are new; all the others are found
// again, those after it at their shifted offsets.
TEST_P(Resynchronisation, only_the_chunks_around_an_edit_are_new)
{
    const EditCase c = GetParam();
    const auto original = random_bytes(8 << 20, 4);
    // The edit's offset in the original. At the end it is set back by c.bytes so that a removal or
    // change has bytes to work on; an insertion moves it to the very end below. The middle is
    // 4194304 + 12345 = 4206649.
    std::size_t at = c.where == Where::Start    ? 0
                     : c.where == Where::Middle ? original.size() / 2 + 12345
                                                : original.size() - c.bytes;
    auto edited = original;
    const auto extra = random_bytes(c.bytes, 5);
    switch (c.edit) {
    case Edit::Insert:
        if (c.where == Where::End)
            at = original.size();
        edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
        break;
    case Edit::Remove:
        edited.erase(edited.begin() + static_cast<std::ptrdiff_t>(at),
                     edited.begin() + static_cast<std::ptrdiff_t>(at + c.bytes));
        break;
    case Edit::Change:
        // XOR with a non-zero value alters every byte it touches, so no byte in the range keeps
        // its old value by chance.
        for (std::size_t i = 0; i < c.bytes; ++i)
            edited[at + i] ^= 0xA5;
        break;
    }

    // No parameters are passed here, while the limits below come from chunking_parameters; the two
    // must agree for those limits to mean anything.
    const auto before = update::chunk_package(original);
    const auto after = update::chunk_package(edited);
    // Chunks are looked up by hash alone, so one that merely moved to another offset still counts
    // as known.
    std::set<update::ChunkHash> known;
    for (const Chunk& chunk : before)
        known.insert(chunk.hash);
    std::size_t new_chunks = 0;
    std::uint64_t new_bytes = 0;
    for (const Chunk& chunk : after) {
        if (known.contains(chunk.hash))
            continue;
        ++new_chunks;
        new_bytes += chunk.length;
        // Every new chunk lies near the edit.
        EXPECT_LT(chunk.offset, at + c.bytes + 2 * chunking_parameters.max_size) << chunk.offset;
        EXPECT_GT(chunk.offset + chunk.length + 2 * chunking_parameters.max_size, at) << chunk.offset;
    }
    EXPECT_GE(new_chunks, 1u);
    // For a one-byte edit the division gives 0 and three new chunks are the limit; longer edits
    // are allowed one more for each min_size bytes.
    EXPECT_LE(new_chunks, 3 + c.bytes / chunking_parameters.min_size);
    EXPECT_LE(new_bytes, c.bytes + 2 * chunking_parameters.max_size) << new_chunks << " new chunks";
    // The chunks away from the edit are the same bytes as before: the last
    // ones after an edit before them, the first ones before an edit after them.
    ASSERT_GE(after.size(), 4u);
    for (std::size_t k = 1; k <= 3; ++k) {
        // Only hashes are compared at the tail, because an insertion or removal shifts the offsets
        // there. An edit at the end is left out, since it changes the last chunk itself.
        if (c.where != Where::End) {
            EXPECT_EQ(after[after.size() - k].hash, before[before.size() - k].hash);
        }
        // Nothing before the edit moves, so here whole chunks must be equal and not just their
        // hashes. Edits in the middle go through both checks.
        if (c.where != Where::Start) {
            EXPECT_EQ(after[k - 1], before[k - 1]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Edits, Resynchronisation,
    ::testing::Values(EditCase{"one_byte_inserted_at_the_start", Edit::Insert, Where::Start, 1},
                      EditCase{"one_byte_inserted_in_the_middle", Edit::Insert, Where::Middle, 1},
                      EditCase{"one_byte_inserted_at_the_end", Edit::Insert, Where::End, 1},
                      EditCase{"10000_bytes_inserted_at_the_start", Edit::Insert, Where::Start, 10000},
                      EditCase{"10000_bytes_inserted_in_the_middle", Edit::Insert, Where::Middle, 10000},
                      EditCase{"10000_bytes_inserted_at_the_end", Edit::Insert, Where::End, 10000},
                      EditCase{"one_byte_removed_at_the_start", Edit::Remove, Where::Start, 1},
                      EditCase{"one_byte_removed_in_the_middle", Edit::Remove, Where::Middle, 1},
                      EditCase{"one_byte_removed_at_the_end", Edit::Remove, Where::End, 1},
                      EditCase{"10000_bytes_removed_in_the_middle", Edit::Remove, Where::Middle, 10000},
                      EditCase{"one_byte_changed_at_the_start", Edit::Change, Where::Start, 1},
                      EditCase{"one_byte_changed_in_the_middle", Edit::Change, Where::Middle, 1},
                      EditCase{"one_byte_changed_at_the_end", Edit::Change, Where::End, 1},
                      EditCase{"300000_bytes_changed_in_the_middle", Edit::Change, Where::Middle, 300000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
