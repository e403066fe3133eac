#include "platform_core/rendering.h"

#include <system_error>

namespace platform {

bool has_gpu_render_node(const std::filesystem::path& dri)
{
    std::error_code error;
    for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with("renderD"))
            return true;
    return false;
}

}  // namespace platform
