// The LZIP member reader: checks the envelope of a single-member LZIP file
// and decodes its LZMA data, with the trailer's size and CRC-32 check.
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
  std::function<bool(uint64_t written)> verify;  // true when size and CRC-32 match the trailer
};

// Reads `file` at fixed positions; does not move or close it.
Result<LzipStream> openLzip(File& file);

}  // namespace tovrix
