/*
 * Looks for a GPU render node and, finding none, switches GL off through environment variables.
 */
#include "platform_core/rendering.h"

#include <cstdlib>
#include <system_error>

namespace platform {

bool has_gpu_render_node(const std::filesystem::path& dri)
{
    std::error_code error;
    // A missing or unreadable directory sets `error`, which ends the loop and counts as no GPU.
    for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with("renderD"))
            return true;
    return false;
}

bool choose_renderer(const std::filesystem::path& dri)
{
    const bool gpu = has_gpu_render_node(dri);
    if (!gpu) {
        ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
        ::setenv("GDK_GL", "disable", 0);
    }
    return gpu;
}

bool gpu_rendering()
{
    // Initialised once, even when first calls coincide.
    static const bool gpu = choose_renderer();
    return gpu;
}

}  // namespace platform
