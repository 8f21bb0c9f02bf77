// Byte readers: the small interface that decoders, ZIP entries and files
// share, and memberReader, which stops at the next read once its context has
// ended.
#pragma once

#include <cstddef>

#include "base/context.h"
#include "base/error.h"
#include "sys/file.h"

namespace tovrix {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `len` bytes into `buf`; 0 means the end of the data.
  virtual Result<size_t> read(void* buf, size_t len) = 0;
};

// Reads an open file from its current position.
class FileReader : public Reader {
 public:
  explicit FileReader(File& file) : file_(file) {}
  Result<size_t> read(void* buf, size_t len) override { return file_.read(buf, len); }

 private:
  File& file_;
};

// Returns the context's error, without reading, once the context has ended.
class CancellableReader : public Reader {
 public:
  CancellableReader(const Context& ctx, Reader& r) : ctx_(ctx), r_(r) {}
  Result<size_t> read(void* buf, size_t len) override {
    if (ctx_.done()) return ctx_.error();
    return r_.read(buf, len);
  }

 private:
  Context ctx_;
  Reader& r_;
};

}  // namespace tovrix
