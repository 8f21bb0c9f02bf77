// Disc images: descriptor-to-data mapping, recognition of images that need
// converting, and conversion into a plain ISO 9660 image.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tovrix {

// How a disc image is turned into an ISO image; kind is empty when the file
// needs no conversion.
struct DiscLayout {
  std::string path;
  std::string kind;  // "CSO", "BIN", "IMG", "NRG", "MDF" or empty
  int64_t offset = 0;
  int64_t sector = 0;
  int64_t skip = 0;
  int64_t size = 0;  // bytes of the ISO image, a multiple of 2048

  // Writes folder/outputTitle(name) + ".iso" and returns its path.
  Result<std::string> convert(const Context& ctx, const std::string& folder) const;
};

// The data file for a ".cue" or ".mds" descriptor, or the path unchanged.
std::string discSource(const std::string& path);
// Recognises and measures an image (after discSource).
Result<DiscLayout> disc(const std::string& path);

}  // namespace tovrix
