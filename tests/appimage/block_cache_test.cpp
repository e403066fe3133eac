// The runtime's cache of decoded blocks, on its own: one load per block however
// many threads ask at once, a byte budget, and failures that are not kept.
#include "packaging/appimage/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace appimage {
namespace {

using namespace std::chrono_literals;

// Each key yields its own 1024 bytes, so a reader handed another key's block sees a mismatch, and
// the budgets below can be counted in blocks of 1 KiB.
std::vector<char> contents_of(std::uint64_t key)
{
    const std::string text = "block " + std::to_string(key) + " ";
    std::vector<char> bytes;
    while (bytes.size() < 1024)
        bytes.insert(bytes.end(), text.begin(), text.end());
    // The loop may overshoot: for key 10 the text has 9 bytes, 114 copies make 1026, and the last
    // two are cut off.
    bytes.resize(1024);
    return bytes;
}

TEST(BlockCache, each_block_is_loaded_once_however_many_threads_ask_for_it_at_the_same_time)
{
    constexpr std::size_t keys = 64, threads = 32;
    // Twice the 64 KiB that all the blocks hold, so that no eviction forces a second load and
    // spoils the count of one.
    BlockCache cache(keys * 1024 * 2);
    std::array<std::atomic<int>, keys> loads{};
    std::atomic<int> wrong{0};
    std::barrier start(threads);
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < threads; ++t) {
        readers.emplace_back([&, t] {
            std::vector<std::uint64_t> order(keys);
            for (std::size_t k = 0; k < keys; ++k)
                order[k] = k;
            // Seeded with the thread's number, each order is repeatable, yet the threads differ in
            // which block they ask for first.
            std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(t)));
            // Without the barrier the first threads could fill the cache before the last ones are
            // even started.
            start.arrive_and_wait();
            for (std::uint64_t key : order) {
                auto block = cache.get(key, [&, key]() -> Result<std::vector<char>> {
                    ++loads[key];
                    std::this_thread::sleep_for(1ms);  // long enough for others to ask meanwhile
                    return contents_of(key);
                });
                // The first star unwraps the result, the second the block it refers to; mismatches
                // are only counted here and checked after the join.
                if (!block || **block != contents_of(key))
                    ++wrong;
            }
        });
    }
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(wrong, 0);
    for (std::size_t key = 0; key < keys; ++key)
        EXPECT_EQ(loads[key], 1) << "block " << key;
}

TEST(BlockCache, the_cache_stays_within_its_budget_and_keeps_the_blocks_used_last)
{
    // Room for ten blocks' contents at most, so a hundred keys must push older ones out.
    BlockCache cache(10 * 1024);
    int loads = 0;
    const auto get = [&](std::uint64_t key) {
        return cache.get(key, [&, key]() -> Result<std::vector<char>> {
            ++loads;
            return contents_of(key);
        });
    };
    for (std::uint64_t key = 0; key < 100; ++key) {
        ASSERT_TRUE(get(key));
        EXPECT_LE(cache.bytes(), 10u * 1024);
    }
    loads = 0;
    ASSERT_TRUE(get(99));
    EXPECT_EQ(loads, 0) << "the block used last was dropped";
    // The counter is not reset after the hit on 99, so a count of 1 means that key 0 alone was
    // loaded again.
    ASSERT_TRUE(get(0));
    EXPECT_EQ(loads, 1) << "the oldest block was kept past the budget";
}

TEST(BlockCache, a_failed_load_reaches_every_waiting_reader_and_is_tried_again_later)
{
    BlockCache cache(1 << 20);
    std::atomic<int> loads{0};
    const auto failing = [&]() -> Result<std::vector<char>> {
        ++loads;
        std::this_thread::sleep_for(5ms);
        return fail("the AppImage is damaged: a data block cannot be read");
    };
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&] {
            auto block = cache.get(7, failing);
            if (!block && block.error().text.find("damaged") != std::string::npos)
                ++failures;
        });
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(failures, 8);
    // A reader that comes after a failure may start another load, so the number for eight readers
    // depends on timing; it serves as the base, and one more get must add exactly one.
    const int first = loads;
    EXPECT_FALSE(cache.get(7, failing));
    EXPECT_EQ(loads, first + 1);
    EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace appimage
