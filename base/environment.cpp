#include "base/environment.h"

#include <cstdlib>

#include "base/utf8.h"

namespace base {

std::optional<std::string> env_value(const char* name, EmptyValue empty)
{
    const char* value = std::getenv(name);
    if (value == nullptr || (*value == '\0' && empty == EmptyValue::Unset) ||
        !is_valid_utf8(std::string_view(value)))
        return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> env_path(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace base
