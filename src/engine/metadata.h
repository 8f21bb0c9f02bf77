// The size and archive summaries shown in the file list (and by the
// command line's info).
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "archive/volumes.h"
#include "engine/engine.h"
#include "base/error.h"

namespace tovrix {

struct SourceInfo {
  int64_t bytes = 0;
  bool directory = false;
};

struct ArchiveInfo {
  std::string format;
  int volumes = 0;
  int64_t volumeBytes = 0;
  bool unknown = false;
  int64_t count = 0;
  uint64_t expanded = 0;
  bool encrypted = false;
};

// The summary of a listed source: its format, volumes, entries and sizes.
ArchiveInfo summaryOf(const Volumes& set, const Listing& listing);

// The file's size, or the sum of the regular files under a folder (links
// inside the tree neither followed nor counted).
Result<SourceInfo> sourceInfo(const Context& ctx, const std::string& path);

// Format, volumes, entries and expanded size; bounded to 15 seconds.
Result<ArchiveInfo> archiveInfo(const Engine& engine, const Context& ctx, const std::string& path);

}  // namespace tovrix
