// The LZIP reader: decodes every member of an LZIP file in order, each
// checked against its own trailer (size and CRC-32), as lzip -d does.
#pragma once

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
};

// Checks the first member's header; reads `file` at fixed positions and
// does not move or close it.
Result<LzipStream> openLzip(File& file);

}  // namespace tovrix
