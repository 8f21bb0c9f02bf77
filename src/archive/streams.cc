// Single compressed streams. Brotli, LZ4 and LZIP are decoded in-process
// (decodeStream); any other single-stream kind is decoded by the engine
// program, whose standard output is copied into the file (Engine::stream7z).
// Each writes one new file and stops one chunk after a byte limit, so a
// stream that expands past the free space or the budget is caught early.
#include <brotli/decode.h>
#include <lz4.h>
#include <lz4frame.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/messages.h"
#include "archive/records.h"
#include "archive/streams.h"
#include "sys/file.h"
#include "archive/formats.h"
#include "archive/lzip.h"
#include "base/paths.h"
#include "sys/reader.h"
#include "sys/subprocess.h"

namespace tovrix {

namespace {



constexpr size_t kChunk = size_t(1) << 20;

constexpr uint32_t kLz4LegacyMagic = 0x184C2102;
constexpr size_t kLz4LegacyBlock = size_t(8) << 20;
constexpr size_t kLz4LegacyBound = LZ4_COMPRESSBOUND(kLz4LegacyBlock);

uint32_t littleEndian32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Compressed input read from a file's current position in 1 MiB chunks.
class Input {
 public:
  explicit Input(File& file) : file_(file), buf_(kChunk) {}

  const uint8_t* data() const { return buf_.data() + pos_; }
  size_t size() const { return end_ - pos_; }
  void consume(size_t n) { pos_ += n; }

  // Reads the next chunk when nothing is buffered; false at the end of the file.
  Result<bool> fill() {
    if (size() > 0) return true;
    TRY_ASSIGN(size_t n, file_.read(buf_.data(), buf_.size()));
    pos_ = 0;
    end_ = n;
    return n > 0;
  }

  // Buffers at least `n` (a few) bytes unless the file ends first; the
  // number buffered.
  Result<size_t> ensure(size_t n) {
    if (size() >= n) return size();
    std::memmove(buf_.data(), data(), size());
    end_ = size();
    pos_ = 0;
    while (end_ < n) {
      TRY_ASSIGN(size_t got, file_.read(buf_.data() + end_, buf_.size() - end_));
      if (got == 0) break;
      end_ += got;
    }
    return size();
  }

  // Copies the next `n` bytes to `dst`, reading what is not buffered
  // straight from the file; fewer only at the end of the file.
  Result<size_t> take(uint8_t* dst, size_t n) {
    size_t done = std::min(n, size());
    std::memcpy(dst, data(), done);
    consume(done);
    while (done < n) {
      TRY_ASSIGN(size_t got, file_.read(dst + done, n - done));
      if (got == 0) break;
      done += got;
    }
    return done;
  }

 private:
  File& file_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

// The base of the in-process decoders. A decoder fills the caller's buffer
// as far as the stream goes; bytes decoded before a failure are handed out
// first and the failure comes with the next read. A broken stream fails
// with a user error (the "cannot decode" sentence of its kind), while the
// file's own read errors keep the system's text.
class Decoder : public DecodingReader {
 public:
  explicit Decoder(std::string kind) : kind_(std::move(kind)) {}

 protected:
  Error broken() const { return Error::user(msg::undecodable(kind_)); }

 private:
  std::string kind_;
};

struct BrotliFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// One Brotli stream that makes up the whole file: input cut short or
// followed by further bytes is broken, as the brotli tool also finds.
class BrotliDecoder : public Decoder {
 public:
  BrotliDecoder(File& file, BrotliDecoderState* state) : Decoder("BR"), in_(file), state_(state) {}

  static Result<std::unique_ptr<Reader>> open(File& file) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return Error::system("brotli: cannot allocate the decoder");
    return std::unique_ptr<Reader>(new BrotliDecoder(file, state));
  }

 protected:
  Status decode(uint8_t* out, size_t len, size_t* produced) override {
    size_t avail_out = len;
    uint8_t* next_out = out;
    while (avail_out > 0 && !finished_) {
      size_t avail_in = in_.size();
      const uint8_t* next_in = in_.data();
      BrotliDecoderResult r = BrotliDecoderDecompressStream(state_.get(), &avail_in, &next_in, &avail_out,
                                                            &next_out, nullptr);
      in_.consume(in_.size() - avail_in);
      *produced = len - avail_out;
      switch (r) {
        case BROTLI_DECODER_RESULT_SUCCESS: {
          finished_ = true;
          TRY_ASSIGN(bool trailing, in_.fill());
          if (trailing) return broken();
          break;
        }
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: {
          TRY_ASSIGN(bool more, in_.fill());
          if (!more) return broken();  // cut short
          break;
        }
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          break;
        default:
          return broken();
      }
    }
    return Status();
  }

 private:
  Input in_;
  std::unique_ptr<BrotliDecoderState, BrotliFree> state_;
  bool finished_ = false;
};

struct Lz4FrameFree {
  void operator()(LZ4F_dctx* c) const { LZ4F_freeDecompressionContext(c); }
};

// LZ4 data as the lz4 tool writes and reads it: one or more streams, each
// either a frame (or a skippable frame) or a legacy stream. A legacy stream
// is its magic and then blocks of a 4-byte little-endian compressed length
// and at most 8 MiB of output each; it ends at the end of the file or at a
// length too large for a block, which is the magic of the next stream (a
// further legacy magic simply starts a new legacy stream).
class Lz4Decoder : public Decoder {
 public:
  Lz4Decoder(File& file, LZ4F_dctx* frames) : Decoder("LZ4"), in_(file), frames_(frames) {}

  static Result<std::unique_ptr<Reader>> open(File& file) {
    LZ4F_dctx* frames = nullptr;
    size_t rc = LZ4F_createDecompressionContext(&frames, LZ4F_VERSION);
    if (LZ4F_isError(rc)) return Error::system(std::string("lz4: ") + LZ4F_getErrorName(rc));
    return std::unique_ptr<Reader>(new Lz4Decoder(file, frames));
  }

 protected:
  Status decode(uint8_t* out, size_t len, size_t* produced) override {
    while (*produced < len) {
      switch (mode_) {
        case Mode::kNextStream: TRY(startStream()); break;
        case Mode::kFrame: TRY(decodeFrame(out, len, produced)); break;
        case Mode::kLegacy: TRY(decodeLegacy(out, len, produced)); break;
        case Mode::kEnd: return Status();
      }
    }
    return Status();
  }

 private:
  enum class Mode { kNextStream, kFrame, kLegacy, kEnd };

  // At a stream boundary: the end of the file ends the data; a legacy magic
  // starts a legacy stream; the frame decoder judges anything else.
  Status startStream() {
    TRY_ASSIGN(size_t buffered, in_.ensure(4));
    if (buffered == 0) {
      mode_ = Mode::kEnd;
    } else if (buffered >= 4 && littleEndian32(in_.data()) == kLz4LegacyMagic) {
      in_.consume(4);
      mode_ = Mode::kLegacy;
    } else {
      mode_ = Mode::kFrame;
    }
    return Status();
  }

  Status decodeFrame(uint8_t* out, size_t len, size_t* produced) {
    for (;;) {
      size_t src = in_.size();
      size_t dst = len - *produced;
      size_t hint = LZ4F_decompress(frames_.get(), out + *produced, &dst, in_.data(), &src, nullptr);
      in_.consume(src);
      *produced += dst;
      if (LZ4F_isError(hint)) return broken();
      if (hint == 0) {  // the frame is complete; the context is ready for the next one
        mode_ = Mode::kNextStream;
        return Status();
      }
      if (*produced == len) return Status();
      if (in_.size() == 0) {
        TRY_ASSIGN(bool more, in_.fill());
        if (!more) return broken();  // cut short inside the frame
      }
    }
  }

  Status decodeLegacy(uint8_t* out, size_t len, size_t* produced) {
    while (*produced < len) {
      if (block_pos_ < block_end_) {
        size_t n = std::min(len - *produced, block_end_ - block_pos_);
        std::memcpy(out + *produced, block_.data() + block_pos_, n);
        block_pos_ += n;
        *produced += n;
        continue;
      }
      TRY_ASSIGN(size_t buffered, in_.ensure(4));
      if (buffered == 0) {
        mode_ = Mode::kEnd;
        return Status();
      }
      if (buffered < 4) return broken();
      uint32_t compressed = littleEndian32(in_.data());
      if (compressed > kLz4LegacyBound) {  // the magic of the next stream, a legacy one included
        mode_ = Mode::kNextStream;
        return Status();
      }
      in_.consume(4);
      TRY(decodeLegacyBlock(compressed));
    }
    return Status();
  }

  Status decodeLegacyBlock(uint32_t compressed) {
    if (packed_.empty()) {
      packed_.resize(kLz4LegacyBound);
      block_.resize(kLz4LegacyBlock);
    }
    TRY_ASSIGN(size_t got, in_.take(packed_.data(), compressed));
    if (got != compressed) return broken();
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(packed_.data()), reinterpret_cast<char*>(block_.data()),
                                int(compressed), int(block_.size()));
    if (n < 0) return broken();
    block_pos_ = 0;
    block_end_ = size_t(n);
    return Status();
  }

  Input in_;
  std::unique_ptr<LZ4F_dctx, Lz4FrameFree> frames_;
  Mode mode_ = Mode::kNextStream;
  std::vector<uint8_t> packed_;  // one legacy block as stored
  std::vector<uint8_t> block_;   // and decoded
  size_t block_pos_ = 0, block_end_ = 0;
};

// Copies `in` into `out` in 1 MiB chunks through `limit` until the stream
// or the limit ends or a read or write fails; returns that failure. The
// decoder runs on this thread and the writes on another, so decoding never
// waits for the disk; a few chunks in flight keep memory bounded.
Status copyThroughLimit(Reader& in, File& out, ByteLimit& limit) {
  constexpr int kSlots = 3;
  std::vector<PageBuffer> slots;
  for (int i = 0; i < kSlots; ++i) slots.emplace_back(kChunk);
  std::vector<size_t> lengths(kSlots, 0);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> free_slots = {0, 1, 2};
  std::deque<int> full_slots;
  bool reading_done = false;
  std::optional<Error> write_error;

  std::thread writer([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !full_slots.empty() || reading_done; });
      if (full_slots.empty()) return;
      int slot = full_slots.front();
      full_slots.pop_front();
      if (!write_error) {
        lock.unlock();
        Status s = out.writeAll(slots[size_t(slot)].data(), lengths[size_t(slot)]);
        lock.lock();
        if (!s.ok()) write_error = s.error();
      }
      free_slots.push_back(slot);
      cv.notify_all();
    }
  });

  Status read_status;
  for (;;) {
    int slot;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !free_slots.empty() || write_error; });
      if (write_error) break;
      slot = free_slots.front();
      free_slots.pop_front();
    }
    size_t want = limit.admit(kChunk);
    auto n = want == 0 ? Result<size_t>(size_t(0)) : in.read(slots[size_t(slot)].data(), want);
    std::lock_guard lock(mu);
    if (!n.ok() || *n == 0) {
      free_slots.push_back(slot);
      if (!n.ok()) read_status = n.error();
      break;
    }
    limit.count(*n);
    lengths[size_t(slot)] = *n;
    full_slots.push_back(slot);
    cv.notify_all();
  }
  {
    std::lock_guard lock(mu);
    reading_done = true;
  }
  cv.notify_all();
  writer.join();
  // A write failed for a chunk read before any later read error.
  if (write_error) return *write_error;
  return read_status;
}

}  // namespace

Result<std::unique_ptr<Reader>> openBrotliReader(File& file) { return BrotliDecoder::open(file); }

Status decodeStream(const Context& ctx, const std::string& source, StreamKind kind,
                    const std::string& folder, uint64_t limit) {
  TRY_ASSIGN(File file, File::openRead(source));
  return decodeStream(ctx, file, source, kind, folder, limit);
}

Status decodeStream(const Context& ctx, File& file, const std::string& source, StreamKind kind,
                    const std::string& folder, uint64_t limit) {
  std::unique_ptr<Reader> decoder;
  std::function<bool(uint64_t)> verify;
  if (kind == StreamKind::kBrotli) {
    TRY_ASSIGN(decoder, BrotliDecoder::open(file));
  } else if (kind == StreamKind::kLz4) {
    TRY_ASSIGN(decoder, Lz4Decoder::open(file));
  } else if (kind == StreamKind::kLzip) {
    TRY_ASSIGN(LzipStream lzip, openLzip(file));
    decoder = std::move(lzip.reader);
    verify = std::move(lzip.verify);
  } else {
    return Error::user(msg::kUnknownKind);
  }
  // Named by its own name alone, so that a failed write never shows the
  // random name of the work folder the file is made in.
  const std::string name = streamName(source);
  TRY_ASSIGN(File created, File::createNew(joinPath(folder, name)));
  File out(created.release(), name);

  CancellableReader cancellable(ctx, *decoder);
  ByteLimit bytes(limit);
  Status copied = copyThroughLimit(cancellable, out, bytes);
  Status closed = out.close();

  if (ctx.done()) return ctx.error();
  if (bytes.over()) return Error::user(msg::kOverLimit);
  // A read or write error of the files themselves keeps the system's text;
  // only a broken stream is the decoder's own (user) error.
  if (!copied.ok() && !copied.error().is(ErrorKind::kUser)) return copied;
  // The LZIP reader's own sentence (a member cut short, a damaged header)
  // says more than the failed check.
  if (verify && !verify(bytes.passed())) return copied.ok() ? Error::user(msg::kLzipCorrupt) : copied;
  if (!copied.ok()) return Error::user(msg::undecodable(streamKindName(kind)));
  return closed;
}

}  // namespace tovrix
