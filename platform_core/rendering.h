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

// Decides, from `dri`, how this process's web views draw, and tells GTK and
// WebKit through the environment before either starts. Without a render node
// nothing here draws with GL, yet both would load the software rasteriser
// (Mesa with LLVM) at start: GDK when it opens the display, to pick visuals
// for GL, and WebKit's DMA-BUF renderer when the first web view is made. Under
// Xvfb that is about 35 ms of the window shell's start before WebKit's web
// process is even started, and more of the web process's own start, which
// inherits the environment. Both are turned off ("GDK_GL=disable",
// "WEBKIT_DISABLE_DMABUF_RENDERER=1"); a value the user set is kept. Called
// before GTK starts, while no other thread of ours reads the environment;
// returns whether a GPU renders.
bool choose_renderer(const std::filesystem::path& dri = "/dev/dri");

// The choice made by choose_renderer for this process (made on first call).
bool gpu_rendering();

}  // namespace platform
