// What the machine offers for drawing: whether OpenGL would run on a GPU or
// in software. The Linux version lives in graphics_linux.cc.
#pragma once

#include <string>

namespace tovrix {

// True when OpenGL would run in software here (Mesa's llvmpipe or
// softpipe), decided from, in this order:
// - Mesa's own switches: LIBGL_ALWAYS_SOFTWARE set to anything but "" or
//   "0", or GALLIUM_DRIVER naming a software driver (llvmpipe, softpipe,
//   swrast);
// - the DRM render nodes: GPU rendering without a display server's help
//   (what a web view's DMA-BUF buffers need) goes through a render node
//   ("renderD*" in `driFolder`, normally /dev/dri); none that this process
//   may open for reading and writing means no GPU for it.
// `environment` looks a variable up (null when unset).
bool rendersInSoftware(const std::string& driFolder, const char* (*environment)(const char* name));

// The same for this process, from /dev/dri and its environment.
bool rendersInSoftware();

}  // namespace tovrix
