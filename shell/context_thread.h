// The thread that builds the application context: its own, with a stack large
// enough for the generated construction code whatever the main thread's is.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "config/context.h"

namespace shell {

inline constexpr std::size_t context_thread_stack_size = 8 * 1024 * 1024;  // 0x800000
inline constexpr const char* context_thread_name = "gen-ctx-create";       // at most 15 bytes

struct ContextThreadError {
    enum class Kind { ThreadStart, Construction } kind;
    std::string message;  // the full line to report
};

// Runs `body` on a new thread with that stack size and name, and waits for it.
// An exception that leaves `body` is a Construction error.
std::expected<void, ContextThreadError> run_on_context_thread(const std::function<void()>& body);

// The application context, made on that thread.
std::expected<config::AppContext, ContextThreadError> create_context(
    const std::function<config::AppContext()>& make = config::make_context);

}  // namespace shell
