// The window shell's GLib helpers on GLib's own main loop, without GTK. Each
// case runs a MainLoop of its own on this thread, as Application::run runs
// the application's, and workers hand it their calls.
#include "platform_core/glib_util.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
// Limit for waits that should succeed almost at once. A wait returns as soon as the future is
// ready, so only a hang costs the full time.
constexpr auto generous = 30s;

// Runs `job` on a worker started from the running loop, then ends the loop.
template <typename R>
R from_a_worker(platform::MainLoop& loop, std::function<R()> job)
{
    // Assigned by a job on the loop and read after run() has returned, both on this thread, so it
    // needs no lock. The job must not throw: the quit would then never be posted and run() would
    // not return.
    std::future<R> outcome;
    EXPECT_TRUE(loop.post([&] {
        outcome = std::async(std::launch::async, [&] {
            R value = job();
            // The worker posts the quit instead of calling it, so that it runs on the loop's own
            // thread, and only once the value exists, so the loop still serves whatever the job
            // waits for.
            loop.post([&] { loop.quit(); });
            return value;
        });
    }));
    loop.run();
    // The loop can end before the worker has returned its value, so the future may not be ready
    // yet.
    EXPECT_EQ(outcome.wait_for(generous), std::future_status::ready);
    return outcome.get();
}

TEST(PostToMain, defers_even_on_the_main_thread)
{
    bool ran = false;
    platform::post_to_main([&] { ran = true; });
    EXPECT_FALSE(ran) << "run in place before any loop";
    // TRUE blocks until a source is ready, so waiting for the posted job does not spin.
    while (!ran)
        g_main_context_iteration(nullptr, TRUE);

    platform::MainLoop loop;
    std::vector<std::string> order;
    ASSERT_TRUE(loop.post([&] {
        platform::post_to_main([&] {
            order.push_back("posted job");
            loop.quit();
        });
        // Recorded first although it comes after the post: the inner job has to wait until this
        // dispatch is over.
        order.push_back("after the post");
    }));
    loop.run();
    EXPECT_EQ(order, (std::vector<std::string>{"after the post", "posted job"}));
}

TEST(MainLoopCall, a_worker_gets_the_value_computed_on_the_main_thread)
{
    platform::MainLoop loop;
    const auto main_thread = std::this_thread::get_id();
    using Answer = std::expected<std::thread::id, std::string>;
    auto answer = from_a_worker<Answer>(loop, [&] { return loop.call([] { return std::this_thread::get_id(); }); });
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, main_thread);
}

TEST(MainLoopCall, an_answer_given_later_counts_once_and_a_throw_reaches_the_caller)
{
    platform::MainLoop loop;
    using Answer = std::expected<int, std::string>;
    auto later = from_a_worker<Answer>(loop, [&] {
        // The callback is copied into a second posted job, so the answer comes after the function
        // given to await has returned. The first value, 1, settles the call and the later 2 is
        // dropped.
        return loop.await<int>([](std::function<void(int)> done) {
            platform::post_to_main([done] {
                done(1);
                done(2);
            });
        });
    });
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_EQ(*later, 1);

    // A loop that has ended takes no more jobs, so the second half needs its own.
    platform::MainLoop second;
    auto thrown = from_a_worker<std::string>(second, [&] {
        // Caught inside the job, on the worker, because an exception leaving the job would skip
        // the quit in from_a_worker.
        try {
            (void)second.call([]() -> int { throw std::runtime_error("no answer"); });
            return std::string("nothing thrown");
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
    });
    EXPECT_EQ(thrown, "no answer");
}

TEST(MainLoopCall, fails_at_once_before_the_loop_and_after_it_has_ended)
{
    platform::MainLoop loop;
    std::atomic<bool> ran{false};
    auto call = [&] {
        return std::async(std::launch::async, [&] {
            return loop.call([&] {
                ran = true;
                return 1;
            });
        });
    };
    auto before = call();
    ASSERT_EQ(before.wait_for(generous), std::future_status::ready);
    auto early = before.get();
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error(), "the event loop is not running");

    // A post is accepted before run() and waits in the queue, while a call at that point is
    // refused, since its caller would block on a loop that may never start.
    ASSERT_TRUE(loop.post([&] { loop.quit(); }));
    loop.run();
    EXPECT_TRUE(loop.ended());
    EXPECT_FALSE(loop.post([] {}));
    auto after = call();
    ASSERT_EQ(after.wait_for(generous), std::future_status::ready);
    auto late = after.get();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "the event loop has ended");
    EXPECT_FALSE(ran);
}

TEST(MainLoopCall, a_call_still_waiting_when_the_loop_ends_fails_instead_of_hanging)
{
    // Posted but not dispatched before the end, or started but never answered
    // (a dialog nobody closed): both callers hear of the end.
    using Answer = std::expected<int, std::string>;
    std::atomic<bool> ran{false};

    platform::MainLoop first;
    std::future<Answer> pending;
    std::promise<void> calling;
    ASSERT_TRUE(first.post([&] {
        pending = std::async(std::launch::async, [&] {
            calling.set_value();
            return first.call([&] {
                ran = true;
                return 1;
            });
        });
        // Blocks the loop's thread inside a dispatch, so the worker's call cannot be served before
        // the quit below.
        calling.get_future().wait();
        // Most likely posted by now, after this dispatch had begun, so that it
        // is not dispatched before the end; if not, it comes too late and is
        // refused.
        std::this_thread::sleep_for(100ms);
        first.quit();
    }));
    first.run();

    platform::MainLoop second;
    std::future<Answer> unanswered;
    // The awaited function does run here, but it ends the loop and drops its callback, so no
    // answer can ever come.
    ASSERT_TRUE(second.post([&] {
        unanswered = std::async(std::launch::async,
                                [&] { return second.await<int>([&](std::function<void(int)>) { second.quit(); }); });
    }));
    second.run();

    for (auto* outcome : {&pending, &unanswered}) {
        ASSERT_EQ(outcome->wait_for(generous), std::future_status::ready);
        auto answer = outcome->get();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "the event loop has ended");
    }
    // A job the end has failed is not started even when the context runs again.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_FALSE(ran);
}

TEST(ConnectSignal, the_handler_and_its_data_go_with_the_object)
{
    auto token = std::make_shared<int>(0);
    // The handler takes over the only strong reference, so this pointer expires exactly when the
    // handler's data is destroyed.
    std::weak_ptr<int> watch = token;
    GCancellable* cancellable = g_cancellable_new();
    platform::connect_signal<void(GCancellable*)>(cancellable, "cancelled",
                                                  [token = std::move(token)](GCancellable*) { ++*token; });
    g_cancellable_cancel(cancellable);
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(*watch.lock(), 1);
    g_object_unref(cancellable);
    EXPECT_TRUE(watch.expired());
}

TEST(GRef, copies_share_one_object_that_goes_with_the_last)
{
    GObject* object = G_OBJECT(g_cancellable_new());
    gpointer alive = object;
    // GLib sets alive to null when the object is disposed of, which shows its end without touching
    // freed memory.
    g_object_add_weak_pointer(object, &alive);
    {
        auto first = platform::GRef<GObject>::adopt(object);
        {
            auto second = first;
            auto third = std::move(second);
            EXPECT_EQ(third.get(), object);
            EXPECT_FALSE(second);
            // References at this point: first, third and this one, three in all, as the move left
            // second empty. Leaving the block drops two, and first keeps the object alive.
            auto fourth = platform::GRef<GObject>::retain(object);
        }
        EXPECT_NE(alive, nullptr);
    }
    EXPECT_EQ(alive, nullptr);

    // A new GVariant starts with a floating reference. Adopting must turn it into an owned one, or
    // a later sink elsewhere would claim the same reference.
    auto variant = platform::GRef<GVariant>::adopt(g_variant_new_uint32(7));
    EXPECT_FALSE(g_variant_is_floating(variant.get()));
}

}  // namespace
