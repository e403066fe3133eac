// The text of a failed system call, built the same way everywhere: the
// system's message for the errno value, after what was tried when that is
// given, with the number too where the reader may need to look it up.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The system's message for `errno_value` ("No such file or directory"). Safe
// to call from any thread, unlike strerror.
std::string errno_text(int errno_value);

// "`what`: message", the form of a failed call in error texts.
std::string errno_text(std::string_view what, int errno_value);

// "message (os error N)", the form of the shell's start-up errors.
std::string os_error_text(int errno_value);

}  // namespace base
