// Byte readers: the small interface that decoders, ZIP entries and files
// share, and CancellableReader, which stops at the next read once its
// context has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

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

// The base of readers that decode: decode() fills the caller's buffer as far
// as the data goes; bytes decoded before a failure are handed out first and
// the failure comes with the next read (and every read after it).
class DecodingReader : public Reader {
 public:
  Result<size_t> read(void* buf, size_t len) final {
    if (failure_) return *failure_;
    size_t produced = 0;
    Status s = decode(static_cast<uint8_t*>(buf), len, &produced);
    if (!s.ok()) {
      if (produced == 0) return s.error();
      failure_ = s.error();
    }
    return produced;
  }

 protected:
  // Decodes up to `len` bytes into `out`, counting them in `produced`;
  // fewer than `len` only at the end of the data or with a failure.
  virtual Status decode(uint8_t* out, size_t len, size_t* produced) = 0;

 private:
  std::optional<Error> failure_;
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
