#include "base/errno_text.h"

#include <string.h>

namespace base {

std::string errno_text(int errno_value)
{
    // The GNU strerror_r, which returns the text (in `buffer` or a static one)
    // and always succeeds; unknown values get "Unknown error N" like strerror.
    char buffer[256];
    return std::string(::strerror_r(errno_value, buffer, sizeof buffer));
}

std::string errno_text(std::string_view what, int errno_value)
{
    std::string text(what);
    text += ": ";
    text += errno_text(errno_value);
    return text;
}

std::string os_error_text(int errno_value)
{
    return errno_text(errno_value) + " (os error " + std::to_string(errno_value) + ")";
}

}  // namespace base
