// The LZIP reader. The members of a file are decoded one after another, as
// lzip -d does: each member's header is checked (magic, version, dictionary
// size), its LZMA data decoded by liblzma's classic-header decoder up to the
// end-of-stream marker that closes every member, and its trailer compared
// with the member's CRC-32, size and length. What follows the last member
// is judged as lzip judges it: the start of a header cut short, or a header
// damaged in a byte or two, is an error; any other trailing data is ignored.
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

#include "base/messages.h"

namespace tovrix {

namespace {

constexpr uint64_t kHeaderSize = 6;
constexpr size_t kTrailerSize = 20;
constexpr uint64_t kSmallestFile = 32;
constexpr uint32_t kSmallestDictionary = 4096;
constexpr uint32_t kLargestDictionary = uint32_t(1) << 28;  // 256 MiB
constexpr uint8_t kLzmaProperties = 93;                     // lc 3, lp 0, pb 2
constexpr size_t kLzmaHeaderSize = 13;
constexpr size_t kInputChunk = size_t(1) << 20;
constexpr unsigned char kMagic[4] = {'L', 'Z', 'I', 'P'};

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

int magicMatches(const unsigned char* p) {
  int matches = 0;
  for (int i = 0; i < 4; ++i) matches += p[i] == kMagic[i];
  return matches;
}

// The first min(n, 4) bytes are those of the magic: a header cut short.
bool magicPrefix(const unsigned char* p, size_t n) {
  return n > 0 && std::memcmp(p, kMagic, std::min<size_t>(n, 4)) == 0;
}

// A member header: the magic, version 1 and a dictionary of 4 KiB to 256 MiB.
Status checkHeader(const unsigned char* header) {
  if (magicMatches(header) != 4 || header[4] != 1) return Error::user(msg::kLzipIncomplete);
  uint32_t dictionary = dictionarySize(header[5]);
  if (dictionary < kSmallestDictionary || dictionary > kLargestDictionary) {
    return Error::user(msg::kLzipDictionary);
  }
  return Status();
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

// What the trailers said of the data handed out, shared with the
// verification function.
struct Tally {
  uint64_t written = 0;  // bytes handed out
  bool complete = false;  // the last member ended and what follows was judged
  bool trailers_match = true;
};

// Decodes the members of a file read at fixed positions in 1 MiB chunks.
// Bytes decoded before a failure are handed out first; the failure comes
// with the next read. A trailer that disagrees is no read failure: it is
// kept in the tally for the verification function.
class LzipReader : public DecodingReader {
 public:
  LzipReader(const File& file, uint64_t size, std::shared_ptr<Tally> tally)
      : file_(file), size_(size), in_(kInputChunk + kLzmaHeaderSize), tally_(std::move(tally)) {}
  ~LzipReader() override { lzma_end(&strm_); }
  LzipReader(const LzipReader&) = delete;
  LzipReader& operator=(const LzipReader&) = delete;

  // Starts on the member at offset 0, whose header the caller checked.
  Status start() { return beginMember(); }

 private:
  Status decode(uint8_t* out, size_t len, size_t* produced) override {
    while (*produced < len && !tally_->complete) {
      if (strm_.avail_in == 0 && next_ < size_) TRY(refill());
      // Once the file is all read the member must end instead of waiting
      // for more.
      lzma_action action = next_ < size_ ? LZMA_RUN : LZMA_FINISH;
      strm_.next_out = out + *produced;
      strm_.avail_out = len - *produced;
      lzma_ret r = lzma_code(&strm_, action);
      size_t n = len - *produced - strm_.avail_out;
      crc_ = uint32_t(crc32_z(crc_, out + *produced, n));
      member_bytes_ += n;
      tally_->written += n;
      *produced += n;
      if (r == LZMA_STREAM_END) {
        TRY(endMember());
      } else if (r == LZMA_MEM_ERROR || r == LZMA_MEMLIMIT_ERROR || r == LZMA_PROG_ERROR) {
        return lzmaError(r);
      } else if (r == LZMA_BUF_ERROR || (r == LZMA_OK && action == LZMA_FINISH && n == 0)) {
        return Error::user(msg::kLzipIncomplete);  // the file ends inside a member
      } else if (r != LZMA_OK) {
        return Error::user(msg::kLzipCorrupt);
      }
    }
    return Status();
  }

  // The file offset of the first byte not yet given to the decoder.
  uint64_t offset() const { return next_ - strm_.avail_in; }

  // Keeps the unread input and reads the file on behind it.
  Status refill() {
    size_t kept = strm_.avail_in;
    if (kept > 0) std::memmove(in_.data(), strm_.next_in, kept);
    size_t want = size_t(std::min<uint64_t>(kInputChunk - std::min(kept, kInputChunk), size_ - next_));
    TRY(file_.readExactlyAt(in_.data() + kept, want, next_));
    next_ += want;
    strm_.next_in = in_.data();
    strm_.avail_in = kept + want;
    return Status();
  }

  // At least `n` bytes of input in hand, or all that the file has left.
  Status ensure(size_t n) {
    if (strm_.avail_in < n && next_ < size_) TRY(refill());
    return Status();
  }

  void skip(size_t n) {
    strm_.next_in += n;
    strm_.avail_in -= n;
  }

  // Takes the member header in hand and sets the decoder up for its data.
  Status beginMember() {
    TRY(ensure(kHeaderSize));
    if (strm_.avail_in < kHeaderSize) return Error::user(msg::kLzipIncomplete);
    TRY(checkHeader(strm_.next_in));
    member_start_ = offset();
    // The classic header: properties, dictionary size and an unknown
    // uncompressed size, so that the decoder ends at the member's
    // end-of-stream marker.
    std::array<unsigned char, kLzmaHeaderSize> header{};
    header[0] = kLzmaProperties;
    putLittleEndian(header.data() + 1, dictionarySize(strm_.next_in[5]), 4);
    putLittleEndian(header.data() + 5, UINT64_MAX, 8);
    skip(kHeaderSize);
    // The decoder takes the classic header as input right before the data
    // (it reads nothing while it has no room for output), so the header
    // goes into the buffer in front of the data: over the member header
    // and trailer just passed, or into room made at the buffer's start.
    if (size_t(strm_.next_in - in_.data()) < kLzmaHeaderSize) {
      std::memmove(in_.data() + kLzmaHeaderSize, strm_.next_in, strm_.avail_in);
      strm_.next_in = in_.data() + kLzmaHeaderSize;
    }
    strm_.next_in -= kLzmaHeaderSize;
    strm_.avail_in += kLzmaHeaderSize;
    std::memcpy(const_cast<uint8_t*>(strm_.next_in), header.data(), kLzmaHeaderSize);
    lzma_ret r = lzma_alone_decoder(&strm_, UINT64_MAX);
    if (r != LZMA_OK) return lzmaError(r);
    crc_ = uint32_t(crc32_z(0, nullptr, 0));
    member_bytes_ = 0;
    return Status();
  }

  // Checks the trailer of the member just decoded, then judges what
  // follows: the next member, or the end.
  Status endMember() {
    TRY(ensure(kTrailerSize));
    if (strm_.avail_in < kTrailerSize) return Error::user(msg::kLzipIncomplete);
    const unsigned char* t = strm_.next_in;
    uint64_t member_size = offset() + kTrailerSize - member_start_;
    if (littleEndian(t, 4) != crc_ || littleEndian(t + 4, 8) != member_bytes_ ||
        littleEndian(t + 12, 8) != member_size) {
      tally_->trailers_match = false;
    }
    skip(kTrailerSize);
    // A header and at least one byte of data make a member; anything
    // shorter is either the start of a header cut short or trailing data.
    TRY(ensure(kHeaderSize + 1));
    size_t left = strm_.avail_in;
    const unsigned char* p = strm_.next_in;
    if (left > kHeaderSize && magicMatches(p) == 4) return beginMember();
    if (left <= kHeaderSize ? magicPrefix(p, left) : magicMatches(p) >= 2) {
      return Error::user(left <= kHeaderSize ? msg::kLzipIncomplete : msg::kLzipCorrupt);
    }
    tally_->complete = true;
    return Status();
  }

  const File& file_;
  uint64_t size_;
  uint64_t next_ = 0;  // file offset of the input not yet read
  std::vector<uint8_t> in_;
  std::shared_ptr<Tally> tally_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  uint64_t member_start_ = 0;
  uint64_t member_bytes_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace

Result<LzipStream> openLzip(File& file) {
  TRY_ASSIGN(uint64_t size, file.size());
  if (size < kSmallestFile) return Error::user(msg::kLzipIncomplete);
  unsigned char header[kHeaderSize];
  TRY(file.readExactlyAt(header, sizeof header, 0));
  TRY(checkHeader(header));

  auto tally = std::make_shared<Tally>();
  auto reader = std::make_unique<LzipReader>(file, size, tally);
  TRY(reader->start());
  LzipStream stream;
  stream.reader = std::move(reader);
  stream.verify = [tally](uint64_t written) {
    return tally->complete && tally->trailers_match && written == tally->written;
  };
  return stream;
}

}  // namespace tovrix
