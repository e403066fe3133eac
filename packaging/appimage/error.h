// Errors of the runtime: one line of text each, printed once by main().
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

#include "base/errno_text.h"

namespace appimage {

struct Error {
    std::string text;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text)
{
    return std::unexpected(Error{std::move(text)});
}

// A failed system call: what we tried, on what, and errno's text.
inline std::unexpected<Error> fail_errno(std::string_view what, std::string_view subject, int err = errno)
{
    std::string text(what);
    if (!subject.empty()) {
        text += " ";
        text += subject;
    }
    text += ": ";
    text += base::errno_text(err);
    return std::unexpected(Error{std::move(text)});
}

}  // namespace appimage
