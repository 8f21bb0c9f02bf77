// The stream readers. Each sequential decoder reads its file in 1 MiB
// chunks from the current position and hands out what it decoded; a broken
// stream fails with the "cannot decode" sentence of its kind, while the
// file's own read errors and a library's allocation failures keep their
// text. LZIP has a unit of its own (lzip.cc).
#include "archive/decoders.h"

#include <brotli/decode.h>
#include <bzlib.h>
#include <lz4.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/lzip.h"
#include "base/messages.h"
#include "base/paths.h"
#include "sys/platform.h"

namespace tovrix {

namespace {

constexpr size_t kChunk = size_t(1) << 20;
constexpr int kMaxThreads = 16;
// What liblzma's multi-threaded decoder may hold for the blocks it decodes
// side by side (their input and output buffers and dictionaries); past it,
// it decodes on fewer threads.
constexpr uint64_t kXzThreadingMemory = uint64_t(1) << 30;

constexpr uint32_t kLz4LegacyMagic = 0x184C2102;
constexpr size_t kLz4LegacyBlock = size_t(8) << 20;
constexpr size_t kLz4LegacyBound = LZ4_COMPRESSBOUND(kLz4LegacyBlock);

uint32_t littleEndian32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Compressed input read from a file's current position in 1 MiB chunks,
// counting what it took from the file.
class Input {
 public:
  explicit Input(File& file)
      : file_(file), buf_(kChunk), consumed_(std::make_shared<std::atomic<uint64_t>>(0)) {}

  const uint8_t* data() const { return buf_.data() + pos_; }
  size_t size() const { return end_ - pos_; }
  void consume(size_t n) { pos_ += n; }
  const std::shared_ptr<std::atomic<uint64_t>>& consumed() const { return consumed_; }

  // Reads the next chunk when nothing is buffered; false at the end of the file.
  Result<bool> fill() {
    if (size() > 0) return true;
    TRY_ASSIGN(size_t n, readFile(buf_.data(), buf_.size()));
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
      TRY_ASSIGN(size_t got, readFile(buf_.data() + end_, buf_.size() - end_));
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
      TRY_ASSIGN(size_t got, readFile(dst + done, n - done));
      if (got == 0) break;
      done += got;
    }
    return done;
  }

 private:
  Result<size_t> readFile(uint8_t* dst, size_t n) {
    TRY_ASSIGN(size_t got, file_.read(dst, n));
    *consumed_ += got;
    return got;
  }

  File& file_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  std::shared_ptr<std::atomic<uint64_t>> consumed_;
};

// The base of the sequential decoders: their input and the sentence of a
// broken stream.
class Decoder : public DecodingReader {
 public:
  Decoder(File& file, std::string kind) : in_(file), kind_(std::move(kind)) {}
  std::shared_ptr<const std::atomic<uint64_t>> consumed() const { return in_.consumed(); }

 protected:
  Error broken() const { return Error::user(msg::undecodable(kind_)); }
  Input in_;

 private:
  std::string kind_;
};

template <typename D>
DecodedStream decoded(std::unique_ptr<D> decoder) {
  DecodedStream out;
  out.consumed = decoder->consumed();
  out.reader = std::move(decoder);
  return out;
}

struct BrotliFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// One Brotli stream that makes up the whole file: input cut short or
// followed by further bytes is broken, as the brotli tool also finds.
class BrotliDecoder : public Decoder {
 public:
  BrotliDecoder(File& file, BrotliDecoderState* state) : Decoder(file, "BR"), state_(state) {}

  static Result<DecodedStream> open(File& file) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return Error::system("brotli: cannot allocate the decoder");
    return decoded(std::make_unique<BrotliDecoder>(file, state));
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
  Lz4Decoder(File& file, LZ4F_dctx* frames) : Decoder(file, "LZ4"), frames_(frames) {}

  static Result<DecodedStream> open(File& file) {
    LZ4F_dctx* frames = nullptr;
    size_t rc = LZ4F_createDecompressionContext(&frames, LZ4F_VERSION);
    if (LZ4F_isError(rc)) return Error::system(std::string("lz4: ") + LZ4F_getErrorName(rc));
    return decoded(std::make_unique<Lz4Decoder>(file, frames));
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

  std::unique_ptr<LZ4F_dctx, Lz4FrameFree> frames_;
  Mode mode_ = Mode::kNextStream;
  std::vector<uint8_t> packed_;  // one legacy block as stored
  std::vector<uint8_t> block_;   // and decoded
  size_t block_pos_ = 0, block_end_ = 0;
};

// Every gzip member of the file in order, as gzip -d reads them: zlib
// checks each member's CRC-32 and length against its trailer. What follows
// the last member and is no member's start is ignored, as gzip does
// (tape padding, mostly); a file ending inside a member is broken.
class GzipDecoder : public Decoder {
 public:
  explicit GzipDecoder(File& file) : Decoder(file, "GZIP") {}
  ~GzipDecoder() override {
    if (ready_) inflateEnd(&z_);
  }

  static Result<DecodedStream> open(File& file) {
    auto d = std::make_unique<GzipDecoder>(file);
    if (inflateInit2(&d->z_, 16 + MAX_WBITS) != Z_OK) return Error::system("zlib: cannot allocate the decoder");
    d->ready_ = true;
    return decoded(std::move(d));
  }

 protected:
  Status decode(uint8_t* out, size_t len, size_t* produced) override {
    while (*produced < len && !finished_) {
      if (between_) TRY(nextMember());
      if (finished_) break;
      if (in_.size() == 0) {
        TRY_ASSIGN(bool more, in_.fill());
        if (!more) return broken();  // cut short inside a member
      }
      z_.next_in = const_cast<Bytef*>(in_.data());
      z_.avail_in = uInt(in_.size());
      z_.next_out = out + *produced;
      z_.avail_out = uInt(std::min<size_t>(len - *produced, UINT32_MAX));
      int rc = inflate(&z_, Z_NO_FLUSH);
      in_.consume(in_.size() - z_.avail_in);
      *produced = size_t(z_.next_out - out);
      if (rc == Z_STREAM_END) {
        between_ = true;
      } else if (rc == Z_MEM_ERROR) {
        return Error::system("zlib: cannot allocate memory");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return broken();  // damaged data, or a CRC-32 or length that differs
      }
    }
    return Status();
  }

 private:
  // After a member: another one, or the end of the data.
  Status nextMember() {
    TRY_ASSIGN(size_t buffered, in_.ensure(2));
    between_ = false;
    if (buffered >= 2 && in_.data()[0] == 0x1f && in_.data()[1] == 0x8b) {
      inflateReset(&z_);
      seen_member_ = true;
      return Status();
    }
    if (!seen_member_) return broken();  // not a gzip file at all
    finished_ = true;
    return Status();
  }

  z_stream z_{};
  bool ready_ = false;
  bool between_ = true;  // at a member boundary (the start too)
  bool seen_member_ = false;
  bool finished_ = false;
};

Error lzmaFailure(lzma_ret code) {
  switch (code) {
    case LZMA_MEM_ERROR: return Error::system("lzma: cannot allocate memory");
    case LZMA_MEMLIMIT_ERROR: return Error::system("lzma: memory usage limit reached");
    case LZMA_PROG_ERROR: return Error::system("lzma: programming error");
    default: return Error::system("lzma: error " + std::to_string(int(code)));
  }
}

// An XZ file (every stream of it, with the padding between) or a classic
// LZMA file, through liblzma. XZ files are decoded by its multi-threaded
// decoder: the blocks of a file written on several threads (xz -T0) are
// decoded side by side, within kXzThreadingMemory; a file of one block is
// decoded on this thread as before. liblzma checks every block's check and
// the index.
class LzmaDecoder : public Decoder {
 public:
  LzmaDecoder(File& file, const char* kind) : Decoder(file, kind) {}
  ~LzmaDecoder() override { lzma_end(&strm_); }

  static Result<DecodedStream> openXz(File& file) {
    auto d = std::make_unique<LzmaDecoder>(file, "XZ");
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;
    mt.threads = uint32_t(decoderThreads());
    mt.memlimit_threading = kXzThreadingMemory;
    mt.memlimit_stop = UINT64_MAX;
    lzma_ret r = lzma_stream_decoder_mt(&d->strm_, &mt);
    if (r != LZMA_OK) return lzmaFailure(r);
    return decoded(std::move(d));
  }

  static Result<DecodedStream> openLzma(File& file) {
    auto d = std::make_unique<LzmaDecoder>(file, "LZMA");
    lzma_ret r = lzma_alone_decoder(&d->strm_, UINT64_MAX);
    if (r != LZMA_OK) return lzmaFailure(r);
    return decoded(std::move(d));
  }

 protected:
  Status decode(uint8_t* out, size_t len, size_t* produced) override {
    while (*produced < len && !finished_) {
      if (in_.size() == 0 && !at_end_) {
        TRY_ASSIGN(bool more, in_.fill());
        at_end_ = !more;
      }
      strm_.next_in = in_.data();
      strm_.avail_in = in_.size();
      strm_.next_out = out + *produced;
      strm_.avail_out = len - *produced;
      lzma_ret r = lzma_code(&strm_, at_end_ ? LZMA_FINISH : LZMA_RUN);
      in_.consume(in_.size() - strm_.avail_in);
      *produced = size_t(strm_.next_out - out);
      if (r == LZMA_STREAM_END) {
        finished_ = true;
      } else if (r == LZMA_MEM_ERROR || r == LZMA_MEMLIMIT_ERROR || r == LZMA_PROG_ERROR) {
        return lzmaFailure(r);
      } else if (r != LZMA_OK) {
        return broken();  // damaged, cut short (LZMA_BUF_ERROR) or of options it does not know
      }
    }
    return Status();
  }

 private:
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool at_end_ = false;
  bool finished_ = false;
};

struct ZstdFree {
  void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};

// Zstandard frames (and skippable frames) one after another up to the end
// of the file; libzstd checks each frame's checksum where the frame has
// one (zstd writes it by default). A file ending inside a frame is broken.
class ZstdDecoder : public Decoder {
 public:
  ZstdDecoder(File& file, ZSTD_DStream* s) : Decoder(file, "ZSTD"), s_(s) {}

  static Result<DecodedStream> open(File& file) {
    ZSTD_DStream* s = ZSTD_createDStream();
    if (!s) return Error::system("zstd: cannot allocate the decoder");
    return decoded(std::make_unique<ZstdDecoder>(file, s));
  }

 protected:
  Status decode(uint8_t* out, size_t len, size_t* produced) override {
    while (*produced < len && !finished_) {
      if (in_.size() == 0) {
        TRY_ASSIGN(bool more, in_.fill());
        if (!more) {
          if (!frame_ended_ || !started_) return broken();  // cut short, or empty
          finished_ = true;
          break;
        }
      }
      started_ = true;
      ZSTD_inBuffer input{in_.data(), in_.size(), 0};
      ZSTD_outBuffer output{out + *produced, len - *produced, 0};
      size_t rc = ZSTD_decompressStream(s_.get(), &output, &input);
      in_.consume(input.pos);
      *produced += output.pos;
      if (ZSTD_isError(rc)) {
        if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) return Error::system("zstd: cannot allocate memory");
        return broken();
      }
      frame_ended_ = rc == 0;
    }
    return Status();
  }

 private:
  std::unique_ptr<ZSTD_DStream, ZstdFree> s_;
  bool started_ = false;
  bool frame_ended_ = true;
  bool finished_ = false;
};

// bzip2 streams one after another, as bzip2 -d and the parallel bzip2
// tools write and read them; libbz2 checks every block's CRC and each
// stream's combined CRC. What follows the last stream and is no stream's
// start is ignored, as bzip2 does.
class Bzip2Decoder : public Decoder {
 public:
  explicit Bzip2Decoder(File& file) : Decoder(file, "BZIP2") {}
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&s_);
  }

  static Result<DecodedStream> open(File& file) { return decoded(std::make_unique<Bzip2Decoder>(file)); }

 protected:
  Status decode(uint8_t* out, size_t len, size_t* produced) override {
    while (*produced < len && !finished_) {
      if (!ready_) {
        TRY(nextStream());
        continue;
      }
      if (in_.size() == 0) {
        TRY_ASSIGN(bool more, in_.fill());
        if (!more) return broken();  // cut short inside a stream
      }
      s_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in_.data()));
      s_.avail_in = unsigned(std::min<size_t>(in_.size(), UINT32_MAX));
      s_.next_out = reinterpret_cast<char*>(out + *produced);
      s_.avail_out = unsigned(std::min<size_t>(len - *produced, UINT32_MAX));
      int rc = BZ2_bzDecompress(&s_);
      in_.consume(in_.size() - s_.avail_in);
      *produced = size_t(reinterpret_cast<uint8_t*>(s_.next_out) - out);
      if (rc == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&s_);
        ready_ = false;
      } else if (rc == BZ_MEM_ERROR) {
        return Error::system("bzip2: cannot allocate memory");
      } else if (rc != BZ_OK) {
        return broken();
      }
    }
    return Status();
  }

 private:
  // Before a stream: another one ("BZh" and a block size digit), or the end.
  Status nextStream() {
    TRY_ASSIGN(size_t buffered, in_.ensure(4));
    const uint8_t* p = in_.data();
    if (buffered >= 4 && p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9') {
      s_ = bz_stream{};
      if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) return Error::system("bzip2: cannot allocate the decoder");
      ready_ = true;
      streams_ += 1;
      return Status();
    }
    if (streams_ == 0) return broken();
    finished_ = true;
    return Status();
  }

  bz_stream s_{};
  bool ready_ = false;
  int64_t streams_ = 0;
  bool finished_ = false;
};

// See readAhead.
class ReadAhead : public Reader {
 public:
  explicit ReadAhead(Reader& in) : in_(in) {
    worker_ = std::thread([this] { run(); });
  }
  ~ReadAhead() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  Result<size_t> read(void* buf, size_t len) override {
    if (pos_ == current_.size()) {
      std::unique_lock lock(mu_);
      if (!current_.empty()) spare_.push_back(std::move(current_));
      current_.clear();
      pos_ = 0;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !full_.empty() || done_; });
      if (full_.empty()) {
        if (error_) return *error_;
        return size_t(0);
      }
      current_ = std::move(full_.front());
      full_.pop_front();
      pos_ = 0;
      cv_.notify_all();
    }
    size_t n = std::min(len, current_.size() - pos_);
    std::memcpy(buf, current_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  static constexpr size_t kSlots = 4;

  void run() {
    for (;;) {
      std::vector<char> chunk;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return full_.size() < kSlots || stop_; });
        if (stop_) return;
        if (!spare_.empty()) {
          chunk = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      chunk.resize(kChunk);
      Result<size_t> n = in_.read(chunk.data(), chunk.size());
      std::lock_guard lock(mu_);
      if (!n.ok() || *n == 0) {
        if (!n.ok()) error_ = n.error();
        done_ = true;
        cv_.notify_all();
        return;
      }
      chunk.resize(*n);
      full_.push_back(std::move(chunk));
      cv_.notify_all();
    }
  }

  Reader& in_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<char>> full_;
  std::vector<std::vector<char>> spare_;
  bool done_ = false;
  bool stop_ = false;
  std::optional<Error> error_;
  std::vector<char> current_;
  size_t pos_ = 0;
  std::thread worker_;
};

}  // namespace

int decoderThreads() {
  static const int threads = [] {
    if (const char* given = std::getenv("TOVRIX_THREADS")) {
      int n = std::atoi(given);
      if (n >= 1) return std::min(n, 256);
    }
    return std::min(usableCores(), kMaxThreads);
  }();
  return threads;
}

std::optional<Result<DecodedStream>> openDecoder(std::string_view kind, File& file) {
  std::string upper = toUpper(kind);
  if (upper == "GZIP") return GzipDecoder::open(file);
  if (upper == "XZ") return LzmaDecoder::openXz(file);
  if (upper == "LZMA") return LzmaDecoder::openLzma(file);
  if (upper == "ZSTD") return ZstdDecoder::open(file);
  if (upper == "BZIP2") return Bzip2Decoder::open(file);
  if (upper == "LZ4") return Lz4Decoder::open(file);
  if (upper == "BR") return BrotliDecoder::open(file);
  if (upper == "LZIP") {
    auto lzip = openLzip(file, decoderThreads());
    if (!lzip.ok()) return Result<DecodedStream>(lzip.error());
    DecodedStream out;
    out.reader = std::move(lzip->reader);
    out.verify = std::move(lzip->verify);
    out.consumed = std::move(lzip->consumed);
    return Result<DecodedStream>(std::move(out));
  }
  return std::nullopt;
}

Result<XzIndex> readXzIndex(const File& file) {
  TRY_ASSIGN(uint64_t size, file.size());
  lzma_stream strm = LZMA_STREAM_INIT;
  lzma_index* index = nullptr;
  lzma_ret r = lzma_file_info_decoder(&strm, &index, UINT64_MAX, size);
  if (r != LZMA_OK) return lzmaFailure(r);
  struct End {
    lzma_stream* s;
    lzma_index** i;
    ~End() {
      lzma_end(s);
      if (*i) lzma_index_end(*i, nullptr);
    }
  } end{&strm, &index};
  // The decoder asks for the parts of the file it needs (the footers and
  // indexes, read from the end) and says where each begins.
  std::vector<uint8_t> buf(size_t(64) << 10);
  uint64_t at = 0;
  for (int steps = 0;; ++steps) {
    // A file of a great many tiny streams takes as many steps; such files
    // are better left to the whole decoder.
    if (steps > 100000) return Error::user(msg::undecodable("XZ"));
    if (strm.avail_in == 0) {
      TRY_ASSIGN(size_t n, file.readAt(buf.data(), buf.size(), at));
      strm.next_in = buf.data();
      strm.avail_in = n;
      at += n;
    }
    r = lzma_code(&strm, strm.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    if (r == LZMA_SEEK_NEEDED) {
      at = strm.seek_pos;
      strm.avail_in = 0;
      continue;
    }
    if (r == LZMA_STREAM_END) break;
    if (r == LZMA_MEM_ERROR || r == LZMA_PROG_ERROR) return lzmaFailure(r);
    if (r != LZMA_OK) return Error::user(msg::undecodable("XZ"));
  }
  XzIndex out;
  out.blocks = lzma_index_block_count(index);
  out.size = lzma_index_uncompressed_size(index);
  return out;
}

std::unique_ptr<Reader> readAhead(Reader& in) { return std::make_unique<ReadAhead>(in); }

}  // namespace tovrix
