/*
 * Builds a value on a separate pthread and reports failure as a returned error instead of an
 * exception. The caller blocks in the join while the new thread runs the body, and the two share
 * one job record that carries the body in and any failure text out.
 */
#include "shell/context_thread.h"

#include <pthread.h>

#include <exception>
#include <optional>

#include "base/errno_text.h"

namespace shell {
namespace {

struct ThreadJob {
    const std::function<void()>* body;
    std::optional<std::string> failure;
};

void* thread_main(void* data)
{
    auto* job = static_cast<ThreadJob*>(data);
    // Named from inside, so the body already runs under the name. Naming is
    // cosmetic (ps, debuggers): a failure is of no consequence.
    pthread_setname_np(pthread_self(), context_thread_name);
    // An exception leaving a thread's start routine would terminate the process, so it is stored
    // as text for the joining thread.
    try {
        (*job->body)();
    } catch (const std::exception& error) {
        job->failure = error.what();
    } catch (...) {
        job->failure = "unknown error";
    }
    return nullptr;
}

}  // namespace

std::expected<void, ContextThreadError> run_on_context_thread(const std::function<void()>& body)
{
    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attributes, context_thread_stack_size);
        // Lives on the caller's stack while the thread uses it, so nothing may return between a
        // successful creation and the join.
        ThreadJob job{.body = &body, .failure = std::nullopt};
        pthread_t thread;
        // pthread calls return the error number rather than setting errno, so rc keeps the first
        // failure for the ThreadStart message below.
        if (rc == 0)
            rc = pthread_create(&thread, &attributes, thread_main, &job);
        pthread_attr_destroy(&attributes);
        if (rc == 0) {
            pthread_join(thread, nullptr);
            // Read only after the join, which orders the thread's write before this check.
            if (job.failure)
                return std::unexpected(ContextThreadError{
                    .kind = ContextThreadError::Kind::Construction,
                    .message = "the generated application context failed during its creation: " + *job.failure});
            return {};
        }
    }
    return std::unexpected(
        ContextThreadError{.kind = ContextThreadError::Kind::ThreadStart,
                           .message = "unable to create thread with 8MiB stack: " + base::os_error_text(rc)});
}

std::expected<config::AppContext, ContextThreadError> create_context(const std::function<config::AppContext()>& make)
{
    // Filled on the other thread; if make throws it stays empty, and the error return below keeps
    // it from being dereferenced.
    std::optional<config::AppContext> context;
    auto done = run_on_context_thread([&] { context.emplace(make()); });
    if (!done)
        return std::unexpected(std::move(done.error()));
    return std::move(*context);
}

}  // namespace shell
