/*
 * Decides whether graphics are drawn by the CPU: yes if Mesa's environment switches ask for it,
 * otherwise yes unless the folder holds a render node this process may read and write.
 */
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "sys/graphics.h"

namespace tovrix {

namespace {

bool mesaAsksForSoftware(const char* (*environment)(const char*)) {
  const char* forced = environment("LIBGL_ALWAYS_SOFTWARE");
  // Unset, empty and "0" leave this switch off, and the driver name below is then still looked at.
  if (forced != nullptr && *forced != '\0' && std::strcmp(forced, "0") != 0) return true;
  const char* driver = environment("GALLIUM_DRIVER");
  if (driver == nullptr) return false;
  for (const char* software : {"llvmpipe", "softpipe", "swrast"}) {
    if (std::strcmp(driver, software) == 0) return true;
  }
  return false;
}

bool usableRenderNode(const std::string& driFolder) {
  std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(driFolder.c_str()), closedir);
  if (!folder) return false;
  while (const dirent* entry = readdir(folder.get())) {
    // "renderD128" passes this prefix check and "card0" does not; one node with both permissions
    // settles the answer.
    if (std::strncmp(entry->d_name, "renderD", 7) != 0) continue;
    if (access((driFolder + "/" + entry->d_name).c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

}  // namespace

bool rendersInSoftware(const std::string& driFolder, const char* (*environment)(const char*)) {
  return mesaAsksForSoftware(environment) || !usableRenderNode(driFolder);
}

bool rendersInSoftware() {
  return rendersInSoftware("/dev/dri", [](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace tovrix
