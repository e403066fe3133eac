#include "platform_core/glib_util.h"

#include <algorithm>
#include <atomic>

namespace platform {
namespace {

constexpr const char* not_started_error = "the event loop is not running";
constexpr const char* ended_error = "the event loop has ended";
constexpr const char* on_main_error = "called on the main thread, which would wait for itself";

// GLib's own lock orders a post before its dispatch on the main thread, but
// the thread sanitizer cannot see that lock (GLib is not built with it) and
// would take the job's hand-over for a race. This counter makes the same
// order visible to it: each post is a release, each dispatch an acquire.
std::atomic<unsigned long> posts{0};

gboolean run_job(gpointer data)
{
    posts.load(std::memory_order_acquire);
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_job(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> job)
{
    auto* owned = new std::function<void()>(std::move(job));
    posts.fetch_add(1, std::memory_order_release);
    // An idle source is never run in place, not even on the main thread.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_job, owned, &delete_job);
}

// ---- MainWaiter ----

namespace detail {

void MainWaiter::answer(const std::function<void()>& give)
{
    std::lock_guard lock(mutex_);
    if (settled_)
        return;
    give();
    settled_ = true;
    changed_.notify_all();
}

void MainWaiter::fail(std::exception_ptr error)
{
    std::lock_guard lock(mutex_);
    if (settled_)
        return;
    exception_ = std::move(error);
    settled_ = true;
    changed_.notify_all();
}

void MainWaiter::fail(std::string error)
{
    std::lock_guard lock(mutex_);
    if (settled_)
        return;
    error_ = std::move(error);
    settled_ = true;
    changed_.notify_all();
}

bool MainWaiter::settled() const
{
    std::lock_guard lock(mutex_);
    return settled_;
}

std::expected<void, std::string> MainWaiter::wait()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return settled_; });
    if (exception_)
        std::rethrow_exception(std::exchange(exception_, nullptr));
    if (error_)
        return std::unexpected(*error_);
    return {};
}

}  // namespace detail

// ---- MainLoop ----

MainLoop::~MainLoop()
{
    if (loop_)
        g_main_loop_unref(loop_);
}

void MainLoop::run()
{
    GMainLoop* loop = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!loop_)
            loop_ = g_main_loop_new(nullptr, FALSE);
        loop = loop_;
    }
    g_main_loop_run(loop);

    // Jobs still queued will not be dispatched any more, and an answer still
    // awaited (a dialog nobody closed) will not come.
    std::vector<std::shared_ptr<Waiter>> left;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        left.swap(waiting_);
    }
    for (const auto& waiter : left)
        waiter->fail(std::string(ended_error));
}

void MainLoop::quit()
{
    if (loop_)
        g_main_loop_quit(loop_);
}

bool MainLoop::running() const
{
    return loop_ && g_main_loop_is_running(loop_);
}

bool MainLoop::ended() const
{
    std::lock_guard lock(mutex_);
    return ended_;
}

bool MainLoop::post(std::function<void()> job)
{
    std::lock_guard lock(mutex_);
    if (ended_)
        return false;
    post_to_main(std::move(job));
    return true;
}

std::expected<void, std::string> MainLoop::post_waiting(const std::shared_ptr<Waiter>& waiter,
                                                        std::function<void()> job)
{
    std::lock_guard lock(mutex_);
    if (!loop_)
        return std::unexpected(std::string(not_started_error));
    if (ended_)
        return std::unexpected(std::string(ended_error));
    if (g_main_context_is_owner(g_main_context_default()))
        return std::unexpected(std::string(on_main_error));
    waiting_.push_back(waiter);
    // A job the loop's end has failed already is not started: its caller has
    // gone on without it.
    post_to_main([waiter, job = std::move(job)] {
        if (!waiter->settled())
            job();
    });
    return {};
}

std::expected<void, std::string> MainLoop::wait(const std::shared_ptr<Waiter>& waiter)
{
    struct Forget {
        MainLoop& loop;
        const std::shared_ptr<Waiter>& waiter;
        ~Forget()
        {
            std::lock_guard lock(loop.mutex_);
            std::erase(loop.waiting_, waiter);
        }
    } forget{*this, waiter};
    return waiter->wait();
}

MainLoop& main_loop()
{
    // Never destroyed: workers may still wait on it while static destructors run.
    static MainLoop* instance = new MainLoop;
    return *instance;
}

}  // namespace platform
