// The LZIP reader: decodes every member of an LZIP file, each checked
// against its own trailer (size and CRC-32), and writes them in order, as
// lzip -d does; the members of a file of several (what plzip writes) are
// decoded side by side, as plzip -d does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "sys/file.h"
#include "sys/reader.h"

namespace tovrix {

struct LzipStream {
  std::unique_ptr<Reader> reader;              // the decoded bytes
  // True when the last member ended, every trailer's sizes and CRC-32
  // matched, and `written` is all that was decoded.
  std::function<bool(uint64_t written)> verify;
  // The compressed bytes read so far, for progress.
  std::shared_ptr<const std::atomic<uint64_t>> consumed;
};

// How many members per thread a file of several may have decoded ahead of
// the one being read (together within a fixed memory bound).
inline constexpr size_t kLzipMembersPerThread = 4;

// Checks the first member's header; reads `file` at fixed positions and
// does not move or close it. Decodes on up to `threads` threads.
Result<LzipStream> openLzip(File& file, int threads = 1);

}  // namespace tovrix
