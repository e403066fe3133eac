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

// Decides, from `dri`, how this process's web views draw, and tells WebKit
// through its environment before WebKit's first use. Without a render node
// WebKit's DMA-BUF renderer would set up a GL display of the software
// rasteriser in this process when the first web view is made (about 25 ms of
// the start, before the web process is even started), only to draw nothing
// with it: it is turned off. A value the user set is kept. Called before GTK
// starts, while no other thread of ours reads the environment; returns
// whether a GPU renders.
bool choose_renderer(const std::filesystem::path& dri = "/dev/dri");

// The choice made by choose_renderer for this process (made on first call).
bool gpu_rendering();

}  // namespace platform
