/*
 * Looks for a render node that the process may read and write, and when there is none sets an
 * environment variable that WebKit reads later.
 */
#include "shell/renderer.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cstring>

namespace tovrix {

bool rendersInSoftware(const std::string& driFolder, const char* libglSoftware) {
  // Unset, empty and "0" go on to the folder scan; other text, even "false", counts as asking for
  // software.
  if (libglSoftware != nullptr && *libglSoftware != '\0' && std::strcmp(libglSoftware, "0") != 0) return true;
  GDir* folder = g_dir_open(driFolder.c_str(), 0, nullptr);
  if (folder == nullptr) return true;
  bool renderNode = false;
  while (const gchar* name = g_dir_read_name(folder)) {
    if (!g_str_has_prefix(name, "renderD")) continue;
    gchar* path = g_build_filename(driFolder.c_str(), name, nullptr);
    // One accessible node is enough, so a refused renderD128 does not hide a usable renderD129.
    renderNode = g_access(path, R_OK | W_OK) == 0;
    g_free(path);
    if (renderNode) break;
  }
  g_dir_close(folder);
  return !renderNode;
}

bool chooseRenderer() {
  // Being set at all, even to an empty string, counts as a choice.
  if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return false;
  if (!rendersInSoftware("/dev/dri", g_getenv("LIBGL_ALWAYS_SOFTWARE"))) return false;
  // Read by WebKit as the first view is made, in this process and the web
  // process it starts.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  return true;
}

}  // namespace tovrix
