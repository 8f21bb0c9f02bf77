// The LZIP member reader. A single-member LZIP file is checked at fixed
// positions (magic, version, dictionary size, the trailer's member size) and
// its LZMA data decoded by liblzma's classic-header decoder, which takes a
// 13-byte header built from the member; every decoded byte goes through one
// running CRC-32 that the verification function compares with the trailer.
#include "base/messages.h"
#include "archive/lzip.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrix {

namespace {

// The decoded data cannot match the trailer once the LZMA data is broken.

constexpr uint64_t kHeaderSize = 6;
constexpr uint64_t kTrailerSize = 20;
constexpr uint64_t kSmallestFile = 32;
constexpr uint32_t kSmallestDictionary = 4096;
constexpr uint32_t kLargestDictionary = uint32_t(1) << 28;  // 256 MiB
constexpr uint8_t kLzmaProperties = 93;  // lc 3, lp 0, pb 2
constexpr size_t kLzmaHeaderSize = 13;
constexpr size_t kInputChunk = size_t(1) << 20;

uint64_t littleEndian(const unsigned char* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void putLittleEndian(unsigned char* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Bits 0-4: the base-2 logarithm of a base size; bits 5-7: sixteenths of it
// taken away.
uint32_t dictionarySize(uint8_t coded) {
  uint32_t base = uint32_t(1) << (coded & 0x1F);
  uint32_t sixteenths = coded >> 5;
  return base - (base / 16) * sixteenths;
}

Error lzmaError(lzma_ret code) {
  switch (code) {
    case LZMA_MEM_ERROR: return Error::system("lzma: cannot allocate memory");
    case LZMA_MEMLIMIT_ERROR: return Error::system("lzma: memory usage limit reached");
    case LZMA_OPTIONS_ERROR: return Error::system("lzma: unsupported options");
    case LZMA_PROG_ERROR: return Error::system("lzma: programming error");
    default: return Error::system("lzma: error " + std::to_string(int(code)));
  }
}

// The trailer's view of the uncompressed data.
struct Trailer {
  uint32_t crc = 0;
  uint64_t data_size = 0;
};

// Decodes the member's LZMA data, read at fixed file positions in 1 MiB
// chunks, and keeps the CRC-32 of everything it hands out in `crc`. Bytes
// decoded before a failure are handed out first; the failure comes with the
// next read.
class LzipReader : public Reader {
 public:
  LzipReader(const File& file, uint64_t data_end, std::shared_ptr<uint32_t> crc)
      : file_(file), next_(kHeaderSize), end_(data_end), crc_(std::move(crc)) {}
  ~LzipReader() override { lzma_end(&strm_); }
  LzipReader(const LzipReader&) = delete;
  LzipReader& operator=(const LzipReader&) = delete;

  Status start(const std::array<unsigned char, kLzmaHeaderSize>& header) {
    lzma_ret r = lzma_alone_decoder(&strm_, UINT64_MAX);
    if (r != LZMA_OK) return lzmaError(r);
    in_.resize(kInputChunk + kLzmaHeaderSize);
    std::memcpy(in_.data(), header.data(), header.size());
    strm_.next_in = in_.data();
    strm_.avail_in = header.size();
    return Status();
  }

  Result<size_t> read(void* buf, size_t len) override {
    if (failure_) return *failure_;
    if (finished_ || len == 0) return size_t(0);
    strm_.next_out = static_cast<uint8_t*>(buf);
    strm_.avail_out = len;
    Status s = decode();
    size_t n = len - strm_.avail_out;
    *crc_ = uint32_t(crc32_z(*crc_, static_cast<const Bytef*>(buf), n));
    if (!s.ok()) {
      if (n == 0) return s.error();
      failure_ = s.error();
    }
    return n;
  }

 private:
  Status decode() {
    while (strm_.avail_out > 0) {
      if (strm_.avail_in == 0 && next_ < end_) TRY(refill());
      // All input is in once the last chunk is loaded; from then on the
      // decoder must end instead of waiting for more.
      lzma_action action = next_ < end_ ? LZMA_RUN : LZMA_FINISH;
      lzma_ret r = lzma_code(&strm_, action);
      if (r == LZMA_STREAM_END) {
        finished_ = true;
        return Status();
      }
      if (r == LZMA_MEM_ERROR || r == LZMA_MEMLIMIT_ERROR || r == LZMA_PROG_ERROR) return lzmaError(r);
      if (r != LZMA_OK) return Error::user(msg::kLzipCorrupt);
    }
    return Status();
  }

  Status refill() {
    size_t want = size_t(std::min<uint64_t>(kInputChunk, end_ - next_));
    TRY(file_.readExactlyAt(in_.data(), want, next_));
    next_ += want;
    strm_.next_in = in_.data();
    strm_.avail_in = want;
    return Status();
  }

  const File& file_;
  uint64_t next_;  // file offset of the LZMA data not yet loaded
  uint64_t end_;   // where the trailer starts
  std::shared_ptr<uint32_t> crc_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  std::vector<uint8_t> in_;
  bool finished_ = false;
  std::optional<Error> failure_;
};

}  // namespace

Result<LzipStream> openLzip(File& file) {
  TRY_ASSIGN(uint64_t size, file.size());
  if (size < kSmallestFile) return Error::user(msg::kLzipIncomplete);
  unsigned char header[kHeaderSize];
  unsigned char trailer[kTrailerSize];
  TRY(file.readExactlyAt(header, sizeof header, 0));
  TRY(file.readExactlyAt(trailer, sizeof trailer, size - kTrailerSize));
  bool one_member = std::memcmp(header, "LZIP", 4) == 0 && header[4] == 1 && littleEndian(trailer + 12, 8) == size;
  if (!one_member) return Error::user(msg::kLzipIncomplete);
  uint32_t dictionary = dictionarySize(header[5]);
  if (dictionary < kSmallestDictionary || dictionary > kLargestDictionary) {
    return Error::user(msg::kLzipDictionary);
  }
  Trailer expected{uint32_t(littleEndian(trailer, 4)), littleEndian(trailer + 4, 8)};

  // The classic header: properties, dictionary size, and the uncompressed
  // size, which the trailer always gives.
  std::array<unsigned char, kLzmaHeaderSize> lzma_header{};
  lzma_header[0] = kLzmaProperties;
  putLittleEndian(lzma_header.data() + 1, dictionary, 4);
  putLittleEndian(lzma_header.data() + 5, expected.data_size, 8);

  auto crc = std::make_shared<uint32_t>(uint32_t(crc32_z(0, nullptr, 0)));
  auto reader = std::make_unique<LzipReader>(file, size - kTrailerSize, crc);
  TRY(reader->start(lzma_header));
  LzipStream stream;
  stream.reader = std::move(reader);
  stream.verify = [crc, expected](uint64_t written) {
    return written == expected.data_size && *crc == expected.crc;
  };
  return stream;
}

}  // namespace tovrix
