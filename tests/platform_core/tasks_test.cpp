// The task runtime without a display: it is plain threads, so the thread
// sanitizer build checks its queue and hand-overs here, where no X server is
// needed. The pool is process-wide, so the cases share it as the shell does.
#include "platform_core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto generous = 30s;

TEST(Tasks, tasks_spawned_from_many_threads_all_run_once)
{
    constexpr int spawners = 8, per_spawner = 200;
    std::atomic<int> ran{0};
    std::latch done(spawners * per_spawner);
    std::vector<std::thread> threads;
    for (int s = 0; s < spawners; ++s)
        threads.emplace_back([&] {
            for (int i = 0; i < per_spawner; ++i)
                platform::tasks::spawn([&] {
                    ran.fetch_add(1, std::memory_order_relaxed);
                    done.count_down();
                });
        });
    for (auto& t : threads)
        t.join();
    done.wait();
    EXPECT_EQ(ran.load(), spawners * per_spawner);
}

TEST(Tasks, a_blocked_task_does_not_hold_up_the_next)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> second_ran;
    platform::tasks::spawn([released] { released.wait(); });
    platform::tasks::spawn([&] { second_ran.set_value(); });
    EXPECT_EQ(second_ran.get_future().wait_for(generous), std::future_status::ready);
    release.set_value();
}

TEST(Tasks, a_throwing_task_ends_only_itself)
{
    std::promise<void> after;
    platform::tasks::spawn([] { throw std::runtime_error("task failed"); });
    platform::tasks::spawn([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(generous), std::future_status::ready);
}

// The shape of the update prompt: a worker builds a record, hands it to the
// waiting thread, and waits for the answer that thread writes back.
TEST(Tasks, records_handed_between_a_worker_and_the_waiting_thread_arrive_whole)
{
    struct Offer {
        std::string version;
        std::vector<std::string> notes;
    };
    constexpr int rounds = 50;
    for (int round = 0; round < rounds; ++round) {
        std::promise<Offer> offer;
        std::promise<bool> answer;
        std::future<bool> answered = answer.get_future();
        std::promise<std::string> outcome;
        platform::tasks::spawn([&, round] {
            offer.set_value(Offer{"0.3." + std::to_string(round), {"one", "two"}});
            bool accepted = answered.get();
            outcome.set_value(accepted ? "install" : "skip");
        });
        Offer received = offer.get_future().get();
        EXPECT_EQ(received.version, "0.3." + std::to_string(round));
        EXPECT_EQ(received.notes.size(), 2u);
        answer.set_value(round % 2 == 0);
        EXPECT_EQ(outcome.get_future().get(), round % 2 == 0 ? "install" : "skip");
    }
}

}  // namespace
