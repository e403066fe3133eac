// The asynchronous task runtime: a small pool of detached worker threads,
// created on first use. A task may block for a long time (the update prompt
// waits for the user), so a new worker is started whenever no idle one is left,
// up to a cap; past the cap tasks queue. Nothing joins the workers at exit: a
// worker blocked on a dialog must not hold the process up.
#include "platform_core/tasks.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform::tasks {
namespace {

class Pool {
public:
    void spawn(std::function<void()> task)
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        if (idle_ < queue_.size() && workers_ < max_workers()) {
            ++workers_;
            std::thread([this] { work(); }).detach();
        } else {
            ready_.notify_one();
        }
    }

private:
    static std::size_t max_workers() { return std::max(4u, std::thread::hardware_concurrency()); }

    void work()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [this] { return !queue_.empty(); });
            --idle_;
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            // A task that throws ends only itself, not the process.
            try {
                task();
            } catch (...) {}
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
};

// Never destroyed: workers may still run while static destructors do.
Pool& pool()
{
    static Pool* instance = new Pool;
    return *instance;
}

}  // namespace

void spawn(std::function<void()> task)
{
    if (task)
        pool().spawn(std::move(task));
}

}  // namespace platform::tasks
