// Volume sets: from any one picked volume to the whole set (first volume,
// count, bytes, title, problem), raw split parts, and joining or converting
// a source into one prepared input file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "archive/disc.h"
#include "base/error.h"

namespace tovrix {

struct Volumes {
  std::vector<std::string> raw;  // raw split parts in number order
  std::string first;             // the path that stands for the source
  int count = 0;
  int64_t bytes = 0;
  std::string title;
  std::string problem;  // a user message when the set is incomplete

  // Builds the one input file in `folder`: joins raw parts, or converts the
  // disc layout. Returns the prepared file's path.
  Result<std::string> prepare(const Context& ctx, const std::string& folder, const DiscLayout& layout) const;
};

// Resolves the set that `path` (absolute) belongs to. Never fails.
Volumes resolveVolumes(const std::string& path);
// The raw-part family for `path`, given the raw-part pattern's groups on its name.
Volumes rawVolumes(const std::string& path, const std::string& stem, const std::string& word,
                   const std::string& number);
// One entry per set (its first volume) and per single file, in first-met order.
std::vector<std::string> groupFiles(const std::vector<std::string>& paths);

}  // namespace tovrix
