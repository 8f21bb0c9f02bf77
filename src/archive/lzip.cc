// The LZIP reader. A file whose members can be found from the end (each
// trailer gives its member's size, and each member found so begins with a
// good header, back to the file's start) is decoded on several threads,
// member by member, and written in order, as plzip -d does. Any other file
// (one member, trailing data, damage in a size field) is decoded
// sequentially, as lzip -d does: each member's header is checked (magic, version, dictionary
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
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  LzipReader(const File& file, uint64_t size, std::shared_ptr<Tally> tally,
             std::shared_ptr<std::atomic<uint64_t>> consumed)
      : file_(file),
        size_(size),
        in_(kInputChunk + kLzmaHeaderSize),
        tally_(std::move(tally)),
        consumed_(std::move(consumed)) {}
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
    *consumed_ += want;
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
  std::shared_ptr<std::atomic<uint64_t>> consumed_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  uint64_t member_start_ = 0;
  uint64_t member_bytes_ = 0;
  uint32_t crc_ = 0;
};


// One member as its trailer and header describe it.
struct MemberSpan {
  uint64_t start = 0;      // file offset of its header
  uint64_t size = 0;       // header, data and trailer
  uint64_t data_size = 0;  // decoded bytes, by the trailer
  uint32_t crc = 0;        // of the decoded bytes, by the trailer
  uint32_t dictionary = 0;
};

// The smallest member lzip writes (no data at all).
constexpr uint64_t kSmallestMember = 36;
// Beyond this many members the file is decoded sequentially: the index
// would cost more memory than the threads gain.
constexpr size_t kMostIndexedMembers = size_t(1) << 20;
// What one member's decoded bytes may hold while they wait to be written:
// a member that decodes to more waits for the writes (plzip writes members
// of twice the dictionary, 64 MiB at most at its default settings).
constexpr uint64_t kMemberBuffer = uint64_t(64) << 20;
// What the decoders may hold together: members in flight times their
// buffers and dictionaries. Files of members with larger dictionaries are
// decoded on fewer threads.
constexpr uint64_t kParallelMemory = uint64_t(1) << 30;
// Members a thread may run ahead of the one being read
// (kLzipMembersPerThread): with one member per thread the threads move in
// waves, each waiting, done, for the slowest of its wave to be read; a few
// more keep them working meanwhile.
// The decoded bytes all members after the one being read may hold together.
constexpr uint64_t kAheadBuffer = uint64_t(128) << 20;

// The members of the file from its end back to its start, in file order;
// nothing when they do not make up the whole file exactly (trailing data, a
// damaged size field, a header out of place), which the sequential reader
// then judges. Checks `file`'s headers with checkHeader, so a dictionary out
// of range stays the sequential reader's error too.
std::optional<std::vector<MemberSpan>> memberIndex(const File& file, uint64_t size) {
  std::vector<MemberSpan> members;
  uint64_t end = size;
  while (end > 0) {
    if (end < kSmallestMember || members.size() == kMostIndexedMembers) return std::nullopt;
    unsigned char trailer[kTrailerSize];
    if (!file.readExactlyAt(trailer, sizeof trailer, end - kTrailerSize).ok()) return std::nullopt;
    MemberSpan m;
    m.size = littleEndian(trailer + 12, 8);
    if (m.size < kSmallestMember || m.size > end) return std::nullopt;
    m.start = end - m.size;
    unsigned char header[kHeaderSize];
    if (!file.readExactlyAt(header, sizeof header, m.start).ok() || !checkHeader(header).ok()) {
      return std::nullopt;
    }
    m.crc = uint32_t(littleEndian(trailer, 4));
    m.data_size = littleEndian(trailer + 4, 8);
    m.dictionary = dictionarySize(header[5]);
    members.push_back(m);
    end = m.start;
  }
  std::reverse(members.begin(), members.end());
  return members;
}

// What decoding one member holds at most: its dictionary (no larger than
// its data needs) and its waiting output.
uint64_t memberCost(const MemberSpan& m) {
  uint64_t dictionary = std::max<uint64_t>(kSmallestDictionary, std::min<uint64_t>(m.dictionary, m.data_size));
  return dictionary + std::min(m.data_size, kMemberBuffer);
}

// Decodes the members of an indexed file on a pool of threads and hands
// their bytes out in file order. Memory: at most `threads` members are
// being decoded, each with its decoder's dictionary, and at most
// kLzipMembersPerThread × `threads` are in flight (the one being read and those
// after it). The one being read holds at most kMemberBuffer of decoded
// bytes (in 1 MiB chunks), those after it kAheadBuffer together; the thread
// count is chosen so that this stays within kParallelMemory. A member whose data, CRC-32 or size disagrees with its
// trailer fails with the "LZ check failed" sentence once the bytes of the
// members before it (and its own good ones) have been handed out.
class ParallelLzipReader : public DecodingReader {
 public:
  ParallelLzipReader(const File& file, std::vector<MemberSpan> members, int threads, std::shared_ptr<Tally> tally,
                     std::shared_ptr<std::atomic<uint64_t>> consumed)
      : file_(file),
        members_(std::move(members)),
        slots_(std::min(members_.size(), size_t(threads) * kLzipMembersPerThread)),
        tally_(std::move(tally)),
        consumed_(std::move(consumed)) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~ParallelLzipReader() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  ParallelLzipReader(const ParallelLzipReader&) = delete;
  ParallelLzipReader& operator=(const ParallelLzipReader&) = delete;

 private:
  using Chunk = std::vector<uint8_t>;

  // The decoded bytes of one member in flight.
  struct Slot {
    std::deque<Chunk> chunks;
    uint64_t buffered = 0;
    bool done = false;
    std::optional<Error> error;  // after the chunks
  };

  Slot& slotOf(size_t member) { return slots_[member % slots_.size()]; }

  Status decode(uint8_t* out, size_t len, size_t* produced) override {
    while (*produced < len) {
      if (pos_ < chunk_.size()) {
        size_t n = std::min(len - *produced, chunk_.size() - pos_);
        std::memcpy(out + *produced, chunk_.data() + pos_, n);
        pos_ += n;
        *produced += n;
        tally_->written += n;
        continue;
      }
      std::unique_lock lock(mu_);
      if (!chunk_.empty()) pool_.push_back(std::move(chunk_));
      chunk_.clear();
      pos_ = 0;
      if (current_ == members_.size()) {
        tally_->complete = true;
        return Status();
      }
      Slot& slot = slotOf(current_);
      cv_.wait(lock, [&] { return !slot.chunks.empty() || slot.done; });
      if (!slot.chunks.empty()) {
        chunk_ = std::move(slot.chunks.front());
        slot.chunks.pop_front();
        slot.buffered -= chunk_.size();
        buffered_ -= chunk_.size();
        cv_.notify_all();
        continue;
      }
      if (slot.error) {
        if (slot.error->is(ErrorKind::kUser)) tally_->trailers_match = false;
        return *slot.error;
      }
      slot = Slot();
      current_ += 1;
      cv_.notify_all();
    }
    return Status();
  }

  // A worker: takes the next member once its slot is free and decodes it.
  void work() {
    for (;;) {
      size_t member;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || next_ == members_.size() || next_ < current_ + slots_.size(); });
        if (stop_ || next_ == members_.size()) return;
        member = next_++;
      }
      Status s = decodeMember(member);
      std::lock_guard lock(mu_);
      Slot& slot = slotOf(member);
      if (!s.ok()) slot.error = s.error();
      slot.done = true;
      cv_.notify_all();
      if (stop_) return;
    }
  }

  // Hands a full chunk to the member's slot, waiting while the slot holds
  // kMemberBuffer or, for a member after the one being read, while those
  // hold kAheadBuffer; false once the reader is being destroyed. The member
  // being read never waits for the others, so it always gets on.
  bool deliver(size_t member, Chunk& chunk, size_t length) {
    chunk.resize(length);
    std::unique_lock lock(mu_);
    Slot& slot = slotOf(member);
    cv_.wait(lock, [&] {
      if (stop_) return true;
      if (slot.buffered >= kMemberBuffer) return false;
      return member == current_ || buffered_ - slotOf(current_).buffered < kAheadBuffer;
    });
    if (stop_) return false;
    slot.buffered += chunk.size();
    buffered_ += chunk.size();
    slot.chunks.push_back(std::move(chunk));
    cv_.notify_all();
    chunk = takeChunk(lock);
    return true;
  }

  // A spare output chunk (mu_ held).
  Chunk takeChunk(std::unique_lock<std::mutex>&) {
    Chunk c;
    if (!pool_.empty()) {
      c = std::move(pool_.back());
      pool_.pop_back();
    }
    c.resize(kInputChunk);
    return c;
  }

  Status decodeMember(size_t index) {
    const MemberSpan& m = members_[index];
    lzma_stream strm = LZMA_STREAM_INIT;
    struct End {
      lzma_stream* s;
      ~End() { lzma_end(s); }
    } end{&strm};
    // The classic header with an unknown size, so that the decoder ends at
    // the member's end-of-stream marker; the dictionary need not be larger
    // than the data (a member that decodes to more is damaged anyway).
    std::vector<uint8_t> in(kInputChunk + kLzmaHeaderSize);
    in[0] = kLzmaProperties;
    uint64_t dictionary = std::max<uint64_t>(kSmallestDictionary, std::min<uint64_t>(m.dictionary, m.data_size));
    putLittleEndian(in.data() + 1, dictionary, 4);
    putLittleEndian(in.data() + 5, UINT64_MAX, 8);
    lzma_ret r = lzma_alone_decoder(&strm, UINT64_MAX);
    if (r != LZMA_OK) return lzmaError(r);

    const uint64_t data_end = m.start + m.size - kTrailerSize;
    uint64_t next = m.start + kHeaderSize;  // the input not yet read
    size_t prefix = kLzmaHeaderSize;
    Chunk chunk;
    {
      std::unique_lock lock(mu_);
      chunk = takeChunk(lock);
    }
    size_t filled = 0;
    uint64_t decoded = 0;
    uint32_t crc = uint32_t(crc32_z(0, nullptr, 0));
    for (;;) {
      if (strm.avail_in == 0 && next < data_end) {
        size_t want = size_t(std::min<uint64_t>(kInputChunk, data_end - next));
        TRY(file_.readExactlyAt(in.data() + prefix, want, next));
        strm.next_in = in.data();
        strm.avail_in = prefix + want;
        prefix = 0;
        next += want;
        *consumed_ += want;
      }
      strm.next_out = chunk.data() + filled;
      strm.avail_out = chunk.size() - filled;
      r = lzma_code(&strm, next < data_end ? LZMA_RUN : LZMA_FINISH);
      size_t n = chunk.size() - filled - strm.avail_out;
      crc = uint32_t(crc32_z(crc, chunk.data() + filled, n));
      filled += n;
      decoded += n;
      // Never more than the trailer says: a member that would decode to
      // more is damaged, however much more it holds.
      if (decoded > m.data_size) return Error::user(msg::kLzipCorrupt);
      if (r == LZMA_MEM_ERROR || r == LZMA_MEMLIMIT_ERROR || r == LZMA_PROG_ERROR) return lzmaError(r);
      if (r != LZMA_OK && r != LZMA_STREAM_END) return Error::user(msg::kLzipCorrupt);
      bool ended = r == LZMA_STREAM_END;
      if (!ended && next == data_end && strm.avail_in == 0 && n == 0 && filled < chunk.size()) {
        return Error::user(msg::kLzipCorrupt);  // the data ends without its end-of-stream marker
      }
      if (filled == chunk.size() || (ended && filled > 0)) {
        if (!deliver(index, chunk, filled)) return Status();
        filled = 0;
      }
      if (ended) {
        // The marker must close the data exactly where the trailer begins.
        if (strm.avail_in != 0 || next != data_end || decoded != m.data_size || crc != m.crc) {
          return Error::user(msg::kLzipCorrupt);
        }
        return Status();
      }
      if (stopping()) return Status();
    }
  }

  bool stopping() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  const File& file_;
  const std::vector<MemberSpan> members_;
  std::vector<Slot> slots_;  // member i in slot i % slots_.size()
  uint64_t buffered_ = 0;    // in every slot
  std::shared_ptr<Tally> tally_;
  std::shared_ptr<std::atomic<uint64_t>> consumed_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t current_ = 0;  // the member being read
  size_t next_ = 0;     // the next member a worker takes
  bool stop_ = false;
  std::vector<Chunk> pool_;  // spare chunks
  std::vector<std::thread> workers_;
  // Reader side only.
  Chunk chunk_;
  size_t pos_ = 0;
};

// The threads for `members`: at most one per member, and as many as
// kParallelMemory allows for the costliest member.
int parallelThreads(const std::vector<MemberSpan>& members, int threads) {
  uint64_t cost = 1;
  for (const MemberSpan& m : members) cost = std::max(cost, memberCost(m));
  uint64_t affordable = std::max<uint64_t>(1, kParallelMemory / cost);
  return int(std::min<uint64_t>({uint64_t(threads), members.size(), affordable}));
}

}  // namespace

Result<LzipStream> openLzip(File& file, int threads) {
  TRY_ASSIGN(uint64_t size, file.size());
  if (size < kSmallestFile) return Error::user(msg::kLzipIncomplete);
  unsigned char header[kHeaderSize];
  TRY(file.readExactlyAt(header, sizeof header, 0));
  TRY(checkHeader(header));

  auto tally = std::make_shared<Tally>();
  auto consumed = std::make_shared<std::atomic<uint64_t>>(0);
  LzipStream stream;
  std::optional<std::vector<MemberSpan>> members;
  if (threads > 1) members = memberIndex(file, size);
  if (members && members->size() > 1 && parallelThreads(*members, threads) > 1) {
    int pool = parallelThreads(*members, threads);
    stream.reader = std::make_unique<ParallelLzipReader>(file, std::move(*members), pool, tally, consumed);
  } else {
    auto reader = std::make_unique<LzipReader>(file, size, tally, consumed);
    TRY(reader->start());
    stream.reader = std::move(reader);
  }
  stream.consumed = consumed;
  stream.verify = [tally](uint64_t written) {
    return tally->complete && tally->trailers_match && written == tally->written;
  };
  return stream;
}

}  // namespace tovrix
