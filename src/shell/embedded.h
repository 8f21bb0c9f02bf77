// Files built into the executable.
//
// An EmbeddedFolder is the read-only list of the files of one folder of the
// source tree, made at build time by the CMake function tovrix_embed_folder:
// each file's path relative to that folder ("index.html", "img/logo.png")
// and its bytes. The data is static and lives as long as the program.
#pragma once

#include <span>
#include <string_view>

namespace tovrix {

struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

using EmbeddedFolder = std::span<const EmbeddedFile>;

}  // namespace tovrix
