/*
 * Holds one process-wide observer pointer, null until set; the release store pairs with the
 * acquire load, so marks may come from other threads.
 */
#include "platform/startup_marks.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<StartupObserver> observer{nullptr};

}  // namespace

void observe_startup(StartupObserver value)
{
    observer.store(value, std::memory_order_release);
}

void mark_startup(std::string_view moment, std::string_view detail)
{
    if (auto current = observer.load(std::memory_order_acquire))
        current(moment, detail);
}

}  // namespace platform
