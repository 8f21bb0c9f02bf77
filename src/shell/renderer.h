// Which of WebKit's renderers the window uses, chosen from what the machine has.
//
// WebKit's default renderer shares its frames through DMA-BUF buffers and
// paints with OpenGL. Without a GPU (no DRM render node the process may
// open, or Mesa told to render in software) that GL is llvmpipe: the web
// process then holds about 140 MB more and, under Xvfb, runs no animation
// frames at all, for nothing visible in return. Such a machine gets WebKit's
// fallback renderer instead. A choice the user made in the environment
// (WEBKIT_DISABLE_DMABUF_RENDERER set either way) is left as it is.
#pragma once

#include <string>

namespace tovrix {

// True when OpenGL would run in software here: `libglSoftware` (the value of
// LIBGL_ALWAYS_SOFTWARE, null when unset) asks for it, or no render node
// ("renderD*") in `driFolder` can be opened for reading and writing.
bool rendersInSoftware(const std::string& driFolder, const char* libglSoftware);

// Chooses the renderer for this process before the first web view exists;
// returns true when the fallback renderer was chosen.
bool chooseRenderer();

}  // namespace tovrix
