// How WebKit draws the pages: composited with GL where a GPU does the work,
// drawn by the processor where GL itself would be the processor's.
#pragma once

#include <filesystem>

namespace platform {

// Whether `dri` (the kernel's directory of graphics devices) offers a render
// node, the device through which a process reaches a GPU for rendering.
// Without one, GL is a software rasteriser (a virtual machine, a container,
// an X server without a GPU such as Xvfb), and WebKit composites without GL.
bool has_gpu_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace platform
