// Single compressed streams decoded in-process, and the byte limit that every
// stream decoder (in-process or through the engine) writes under.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/records.h"
#include "base/context.h"
#include "base/error.h"
#include "sys/file.h"
#include "sys/reader.h"

namespace tovrix {

// Counts the bytes let through and lets at most min(limit, 2^62) + 1 pass:
// the one byte past the limit is how an output over it shows.
class ByteLimit {
 public:
  static constexpr uint64_t kLimitCap = uint64_t(1) << 62;  // keeps limit + 1 from overflowing
  explicit ByteLimit(uint64_t limit) : cap_(std::min(limit, kLimitCap)) {}
  // How many of `offered` bytes may still pass.
  size_t admit(size_t offered) const { return size_t(std::min<uint64_t>(offered, cap_ + 1 - passed_)); }
  void count(size_t n) { passed_ += n; }
  bool over() const { return passed_ > cap_; }
  uint64_t passed() const { return passed_; }

 private:
  uint64_t cap_;
  uint64_t passed_ = 0;
};

// Decodes a "BR", "LZ4", "LZIP" or "XZ" stream into
// folder/streamName(source), writing at most `limit` bytes. LZIP files of
// several members and XZ files of several blocks are decoded on several
// threads (decoders.h).
Status decodeStream(const Context& ctx, const std::string& source, StreamKind kind,
                    const std::string& folder, uint64_t limit);
// The same from a file already open, read from its current position; the
// output is named after `source`.
Status decodeStream(const Context& ctx, File& file, const std::string& source, StreamKind kind,
                    const std::string& folder, uint64_t limit);

}  // namespace tovrix
