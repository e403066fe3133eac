// GLib for the window shell: references that drop themselves, signal handlers
// that own their data, and the hand-over of work to the GTK main loop. Only
// GLib and GObject are used here, no GTK. For platform_core/ and platform/ only.
//
// Ownership
//   GRef<T>      one counted reference: any GObject, and the counted values
//                whose RefCounting<T> says how (GVariant, GBytes, GUri here;
//                a WebKit value next to its use). Copies take a reference of
//                their own; the last one to go drops the value.
//   GOwned<T, F> sole ownership of what GLib hands over to be freed with F:
//                GChars for text (g_free), GErrorOwned for a GError.
//
// Signals
//   connect_signal<Signature>(instance, signal, handler) moves the C++
//   callable to the heap; GLib deletes it when the handler is disconnected or
//   the instance is finalized. `Signature` is the signal's C signature without
//   its trailing user data; the handler must not throw (it is called from C).
//
// The main thread (the one that runs the loop)
//   post_to_main(job) always defers: the job runs later from the main loop,
//   never in place, even when called on the main thread.
//   MainLoop is the loop as other threads see it: run, quit, "has it ended",
//   a post refused once it has, and call/await, which run something on the
//   main thread and wait for its answer. The check that the loop runs and
//   the post are made under the lock that the loop's end takes too, so a call
//   is either posted to a running loop or refused; and the end fails every
//   call still waiting, so that no caller waits for a loop that is gone.
#pragma once

#include <glib-object.h>

#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

// ---- ownership ----

// How a counted type takes and drops a reference, and whether a new value is
// floating (then adopting it sinks it). GObjects here; other types specialize.
template <typename T>
struct RefCounting {
    static void ref(T* value) { g_object_ref(value); }
    static void unref(T* value) { g_object_unref(value); }
    static void sink(T* value)
    {
        if (g_object_is_floating(value))
            g_object_ref_sink(value);
    }
};

template <>
struct RefCounting<GVariant> {
    static void ref(GVariant* value) { g_variant_ref(value); }
    static void unref(GVariant* value) { g_variant_unref(value); }
    static void sink(GVariant* value)
    {
        if (g_variant_is_floating(value))
            g_variant_ref_sink(value);
    }
};

template <>
struct RefCounting<GBytes> {
    static void ref(GBytes* value) { g_bytes_ref(value); }
    static void unref(GBytes* value) { g_bytes_unref(value); }
    static void sink(GBytes*) {}
};

template <>
struct RefCounting<GUri> {
    static void ref(GUri* value) { g_uri_ref(value); }
    static void unref(GUri* value) { g_uri_unref(value); }
    static void sink(GUri*) {}
};

// A strong reference that drops itself.
template <typename T>
class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller owns (a floating one is sunk).
    static GRef adopt(T* value)
    {
        GRef ref;
        if (value)
            RefCounting<T>::sink(value);
        ref.value_ = value;
        return ref;
    }
    // Takes a reference of its own on a value somebody else owns.
    static GRef retain(T* value)
    {
        GRef ref;
        if (value)
            RefCounting<T>::ref(value);
        ref.value_ = value;
        return ref;
    }
    GRef(const GRef& other) : value_(other.value_)
    {
        if (value_)
            RefCounting<T>::ref(value_);
    }
    GRef(GRef&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    GRef& operator=(GRef other) noexcept
    {
        std::swap(value_, other.value_);
        return *this;
    }
    ~GRef()
    {
        if (value_)
            RefCounting<T>::unref(value_);
    }
    T* get() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

private:
    T* value_ = nullptr;
};

template <auto Free>
struct GFree {
    template <typename T>
    void operator()(T* value) const
    {
        Free(value);
    }
};

// Sole ownership of memory GLib hands over, freed with `Free`.
template <typename T, auto Free = g_free>
using GOwned = std::unique_ptr<T, GFree<Free>>;
using GChars = GOwned<char>;
using GErrorOwned = GOwned<GError, g_error_free>;

// ---- signals ----

namespace detail {
template <typename Signature, typename Handler>
struct SignalThunk;

template <typename R, typename... Args, typename Handler>
struct SignalThunk<R(Args...), Handler> {
    static R call(Args... args, gpointer data) { return (*static_cast<Handler*>(data))(args...); }
    static void destroy(gpointer data, GClosure*) { delete static_cast<Handler*>(data); }
};
}  // namespace detail

// Connects `handler` to `signal` of `instance`; the handler id. The handler
// lives as long as the connection.
template <typename Signature, typename Handler>
gulong connect_signal(gpointer instance, const char* signal, Handler handler)
{
    using Owned = std::decay_t<Handler>;
    using Thunk = detail::SignalThunk<Signature, Owned>;
    return g_signal_connect_data(instance, signal, G_CALLBACK(&Thunk::call), new Owned(std::move(handler)),
                                 &Thunk::destroy, GConnectFlags{});
}

// ---- the main thread ----

// Runs `job` from the main loop (GLib's default context) later, never in
// place. Any thread, the main one too. A job posted when no loop will run
// again is never run. (Never g_main_context_invoke from a worker instead:
// while no loop owns the default context, before the loop and after it, it
// would run the job, and with it GTK, on the calling thread.)
void post_to_main(std::function<void()> job);

namespace detail {
// One caller waiting for the main thread. Settled once: by the answer, by an
// exception, or by the loop's end; whatever comes later is ignored.
class MainWaiter {
public:
    // Runs `give` (which stores the answer) and settles, unless settled already.
    void answer(const std::function<void()>& give);
    void fail(std::exception_ptr error);
    void fail(std::string error);
    bool settled() const;
    // Blocks until settled; the error, or rethrows the exception.
    std::expected<void, std::string> wait();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool settled_ = false;
    std::optional<std::string> error_;
    std::exception_ptr exception_;
};
}  // namespace detail

class MainLoop {
public:
    MainLoop() = default;
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;
    ~MainLoop();

    // Main thread, once: runs the loop on GLib's default context until quit().
    // When it returns the loop has ended for good: posts are refused and every
    // call still waiting fails.
    void run();
    // Main thread: makes run() return once the current dispatch is over.
    void quit();
    // Main thread: whether run() is under way and not quit.
    bool running() const;
    // Any thread: whether run() has returned.
    bool ended() const;

    // Any thread: post_to_main(job) unless the loop has ended; false then
    // (the job is dropped unrun). Before run() the job waits for it.
    bool post(std::function<void()> job);

    // Any thread but the main one (it would wait for itself): runs `start` on
    // the main thread, from the loop, and waits until it, or a signal handler
    // it set up, hands the answer to `done` (only the first call counts). An
    // error at once when the loop is not running (not started, or ended), and
    // when it ends before the answer came; an exception `start` throws is
    // rethrown here. What `start` captures must not point into the caller's
    // frame: after an error the caller is gone while `start` may still exist.
    template <typename R>
    std::expected<R, std::string> await(std::function<void(std::function<void(R)>)> start);

    // await for a function whose return value is the answer.
    template <typename F>
    auto call(F fn) -> std::expected<std::invoke_result_t<F&>, std::string>;

private:
    using Waiter = detail::MainWaiter;
    // Posts `job` for `waiter` under the lock, if the loop runs; the error else.
    std::expected<void, std::string> post_waiting(const std::shared_ptr<Waiter>& waiter, std::function<void()> job);
    std::expected<void, std::string> wait(const std::shared_ptr<Waiter>& waiter);

    mutable std::mutex mutex_;
    GMainLoop* loop_ = nullptr;  // set under the lock; main thread only after that
    bool ended_ = false;
    std::vector<std::shared_ptr<Waiter>> waiting_;
};

// The application's loop, run by Application::run: GLib's default context is
// one per process, and so is this.
MainLoop& main_loop();

template <typename R>
std::expected<R, std::string> MainLoop::await(std::function<void(std::function<void(R)>)> start)
{
    auto waiter = std::make_shared<Waiter>();
    auto value = std::make_shared<std::optional<R>>();
    auto posted = post_waiting(waiter, [waiter, value, start = std::move(start)] {
        std::function<void(R)> done = [waiter, value](R answer) {
            waiter->answer([&] { value->emplace(std::move(answer)); });
        };
        // The exception goes to the caller once this thread is done with it:
        // the caller then holds its last reference.
        std::exception_ptr thrown;
        try {
            start(std::move(done));
        } catch (...) {
            thrown = std::current_exception();
        }
        if (thrown)
            waiter->fail(std::move(thrown));
    });
    if (!posted)
        return std::unexpected(posted.error());
    if (auto outcome = wait(waiter); !outcome)
        return std::unexpected(outcome.error());
    return std::move(**value);
}

template <typename F>
auto MainLoop::call(F fn) -> std::expected<std::invoke_result_t<F&>, std::string>
{
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "call() waits for a value");
    return await<R>([fn = std::move(fn)](std::function<void(R)> done) mutable { done(fn()); });
}

}  // namespace platform
