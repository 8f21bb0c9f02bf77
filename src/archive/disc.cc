// Disc images: which file holds the data, whether it needs converting, and
// the conversion into a plain ISO 9660 image.
//
// Recognition looks at the data only: descriptors (".cue", ".mds") are never
// parsed. A raw image is converted when its data track starts at one of two
// fixed pregaps, uses one of six stored-sector layouts and carries a primary
// volume descriptor at logical sector 16. A CSO image is accepted in version
// 0 or 1 with 2048-byte blocks.
#include "base/messages.h"
#include "archive/disc.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "sys/file.h"
#include "archive/formats.h"
#include "base/parallel.h"
#include "base/paths.h"
#include "sys/platform.h"

namespace tovrix {

namespace {


constexpr int64_t kIsoSector = 2048;
// The primary volume descriptor sits at logical sector 16 of the data track.
constexpr int64_t kPvdSector = 16;
constexpr std::string_view kPvdSignature("\x01" "CD001" "\x01", 7);

// A stored-sector layout: the size of one stored sector and where its 2048
// user-data bytes start.
struct Probe {
  int64_t sector;
  int64_t skip;
};
// Plain ISO, raw Mode 1, raw Mode 2 Form 1, both with subchannel data, and
// Mode 2 without sync and header; tried in this order.
constexpr Probe kProbes[] = {{2048, 0}, {2352, 16}, {2352, 24}, {2448, 16}, {2448, 24}, {2336, 8}};
// Pregaps in sectors: none, or the 150 sectors that NRG-like images keep.
constexpr int64_t kPregaps[] = {0, 150};

constexpr size_t kCsoHeaderSize = 24;
constexpr uint64_t kCsoMaxSize = uint64_t(1) << 36;  // 64 GiB
constexpr unsigned kCsoMaxShift = 16;
constexpr uint32_t kCsoStoredFlag = 0x80000000u;
constexpr uint64_t kCsoMaxBlock = 1048576;  // stored length of one block

// Sectors converted per batch: one read (a run of stored sectors, or the data
// of consecutive CSO blocks), one write of 2 MiB, one context check.
constexpr int64_t kBatchSectors = 1024;
// Blocks per task of a CSO conversion, and the threads that inflate them.
constexpr int64_t kCsoTaskBlocks = 256;
constexpr int kCsoThreads = 8;
// The most file bytes read at once for one batch of CSO blocks.
constexpr uint64_t kCsoSpanLimit = uint64_t(4) << 20;

std::string lowerExtension(const std::string& path) { return toLower(extensionOf(path)); }

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// The fields of a CSO header that conversion uses, once every check passed.
struct CsoHeader {
  uint64_t size = 0;
  unsigned shift = 0;
};

Result<CsoHeader> readCsoHeader(const File& file) {
  unsigned char h[kCsoHeaderSize];
  TRY(file.readExactlyAt(h, sizeof h, 0));
  CsoHeader header{le64(h + 8), h[21]};
  bool valid = std::memcmp(h, "CISO", 4) == 0 && h[20] <= 1 && le32(h + 16) == uint32_t(kIsoSector) &&
               header.size != 0 && header.size % kIsoSector == 0 && header.size <= kCsoMaxSize &&
               header.shift <= kCsoMaxShift;
  if (!valid) return Error::user(msg::kBadCsoHeader);
  return header;
}

// The layout of a raw image, or the empty layout for a plain ISO image and
// for anything without a volume descriptor where one is looked for.
Result<DiscLayout> probeRaw(const File& file, const std::string& path, uint64_t file_size) {
  for (int64_t pregap : kPregaps) {
    for (const Probe& probe : kProbes) {
      char got[kPvdSignature.size()];
      uint64_t at = uint64_t(probe.sector * (pregap + kPvdSector) + probe.skip);
      auto n = file.readAt(got, sizeof got, at);
      if (!n.ok() || *n != sizeof got || std::string_view(got, sizeof got) != kPvdSignature) continue;
      if (probe.sector == kIsoSector && pregap == 0) return DiscLayout{};
      DiscLayout layout;
      layout.path = path;
      layout.kind = toUpper(lowerExtension(path).substr(1));
      layout.offset = probe.sector * pregap;
      layout.sector = probe.sector;
      layout.skip = probe.skip;
      layout.size = (int64_t(file_size / uint64_t(probe.sector)) - pregap) * kIsoSector;
      return layout;
    }
  }
  return DiscLayout{};
}

// The output buffer of one batch: converted sectors are placed in it and
// written together.
class Batch {
 public:
  explicit Batch(File& out) : out_(out), buf_(size_t(kBatchSectors * kIsoSector)) {}
  char* data() { return buf_.data(); }
  char* slot(int64_t i) { return buf_.data() + i * kIsoSector; }
  // Writes the first `sectors` converted sectors.
  Status write(int64_t sectors) { return out_.writeAll(buf_.data(), size_t(sectors * kIsoSector)); }

 private:
  File& out_;
  PageBuffer buf_;
};

// Copies the user data of N stored sectors, a run of stored sectors per read.
Status convertStored(const Context& ctx, const DiscLayout& layout, const File& in, File& out) {
  const int64_t total = layout.size / kIsoSector;
  const int64_t s = layout.sector;
  const int64_t k = layout.skip;
  // With 2048-byte stored sectors the run read is already the output.
  const bool plain = s == kIsoSector && k == 0;
  Batch batch(out);
  PageBuffer run(plain ? 0 : size_t(kBatchSectors * s));
  for (int64_t i = 0; i < total;) {
    TRY(ctx.check());
    int64_t count = std::min(kBatchSectors, total - i);
    // A run starts with its first stored sector (page-aligned when there is
    // no pregap) and ends with the last user-data byte it needs.
    uint64_t at = uint64_t(layout.offset + s * i);
    size_t want = size_t((count - 1) * s + k + kIsoSector);
    char* dest = plain ? batch.data() : run.data();
    TRY_ASSIGN(size_t got, in.readAt(dest, want, at));
    int64_t whole = got < size_t(k + kIsoSector) ? 0 : std::min(count, int64_t(got - k - kIsoSector) / s + 1);
    if (!plain) {
      for (int64_t j = 0; j < whole; ++j) std::memcpy(batch.slot(j), run.data() + j * s + k, kIsoSector);
    }
    // The sectors before a short read still reach the output.
    TRY(batch.write(whole));
    if (whole < count) return shortReadError("read");
    i += count;
  }
  return Status();
}

// One raw-DEFLATE decoder for a whole conversion, reset between blocks.
class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready_) inflateEnd(&z_);
  }

  Status init() {
    int rc = inflateInit2(&z_, -15);
    if (rc != Z_OK) return failure(rc);
    ready_ = true;
    return Status();
  }

  // Inflates `len` bytes into exactly one 2048-byte sector; output beyond it
  // is never produced, fewer bytes is an error.
  Status sector(const unsigned char* data, size_t len, char* out) {
    inflateReset(&z_);
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = uInt(len);
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = uInt(kIsoSector);
    while (z_.avail_out > 0) {
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) break;  // finished, or the input is used up
      if (rc != Z_OK) return failure(rc);
    }
    if (z_.avail_out > 0) return shortReadError("inflate");
    return Status();
  }

 private:
  Error failure(int rc) const { return Error::system(std::string("inflate: ") + (z_.msg ? z_.msg : zError(rc))); }

  z_stream z_{};
  bool ready_ = false;
};

// The CSO block index, held whole: entry i gives where block i starts, entry
// i + 1 where it ends.
class CsoIndex {
 public:
  static Result<CsoIndex> read(const File& in, int64_t blocks, unsigned shift) {
    CsoIndex index;
    index.shift_ = shift;
    // A file too short for its index fails before anything is allocated: a
    // header may claim an index of up to 128 MiB.
    TRY_ASSIGN(uint64_t file_size, in.size());
    if (file_size < kCsoHeaderSize + (uint64_t(blocks) + 1) * sizeof(uint32_t)) return shortReadError("read");
    index.entries_.resize(size_t(blocks) + 1);
    TRY(in.readExactlyAt(index.entries_.data(), index.entries_.size() * sizeof(uint32_t), kCsoHeaderSize));
    if constexpr (std::endian::native == std::endian::big) {
      for (uint32_t& e : index.entries_) e = __builtin_bswap32(e);
    }
    return index;
  }

  uint64_t start(int64_t i) const { return position(i); }
  uint64_t end(int64_t i) const { return position(i + 1); }
  bool stored(int64_t i) const { return entries_[size_t(i)] & kCsoStoredFlag; }
  bool valid(int64_t i) const { return end(i) > start(i) && end(i) - start(i) <= kCsoMaxBlock; }
  // The end of the bytes that block i is made from.
  uint64_t needed(int64_t i) const { return stored(i) ? start(i) + kIsoSector : end(i); }

 private:
  uint64_t position(int64_t i) const { return uint64_t(entries_[size_t(i)] & ~kCsoStoredFlag) << shift_; }

  std::vector<uint32_t> entries_;
  unsigned shift_ = 0;
};

// Block b into one sector, from `got` bytes of the file read at `base`.
Status decodeBlock(const CsoIndex& index, int64_t b, const std::vector<unsigned char>& span, uint64_t base,
                   size_t got, Inflater& inflater, char* sector) {
  if (index.needed(b) - base > got) return shortReadError("read");
  const unsigned char* data = span.data() + (index.start(b) - base);
  if (index.stored(b)) {
    std::memcpy(sector, data, kIsoSector);
    return Status();
  }
  return inflater.sector(data, size_t(index.end(b) - index.start(b)), sector);
}

// What one thread of a CSO conversion keeps between its tasks.
struct CsoWorker {
  Inflater inflater;
  bool ready = false;
  std::vector<unsigned char> span;
  PageBuffer sectors{size_t(kCsoTaskBlocks * kIsoSector)};
};

// Converts blocks [first, end) and writes them at their place in the ISO.
// Consecutive blocks whose bytes lie in one span of at most kCsoSpanLimit
// are read together. On a failure `*bad` is the block that failed, and the
// blocks of the range before it are written.
Status convertCsoRange(const CsoIndex& index, int64_t first, int64_t end, const File& in, File& out,
                       CsoWorker& w, int64_t* bad) {
  if (!w.ready) {
    TRY(w.inflater.init());
    w.ready = true;
  }
  auto flush = [&](int64_t upto) {
    return out.writeAllAt(w.sectors.data(), size_t((upto - first) * kIsoSector), uint64_t(first) * kIsoSector);
  };
  for (int64_t i = first; i < end;) {
    const uint64_t base = index.start(i);
    uint64_t top = base;
    int64_t count = 0;
    while (i + count < end) {
      int64_t b = i + count;
      if (index.start(b) < base) break;
      uint64_t reach = std::max(top, index.needed(b));
      if (count > 0 && reach - base > kCsoSpanLimit) break;
      top = reach;
      ++count;
    }
    w.span.resize(size_t(top - base));
    auto got = in.readAt(w.span.data(), w.span.size(), base);
    for (int64_t k = 0; k < count; ++k) {
      Status step = got.ok() ? decodeBlock(index, i + k, w.span, base, *got, w.inflater,
                                           w.sectors.data() + (i + k - first) * kIsoSector)
                             : Status(got.error());
      if (!step.ok()) {
        *bad = i + k;
        TRY(flush(i + k));
        return step;
      }
    }
    i += count;
  }
  return flush(end);
}

// Decodes the N blocks of a CSO image, several batches at once: inflating
// is the costly part, and each batch has its own place in the output. A
// block with a broken index entry, or one that fails to decode, ends the
// conversion with exactly the blocks before it in the output.
Status convertCso(const Context& ctx, const DiscLayout& layout, const File& in, File& out) {
  const int64_t total = layout.size / kIsoSector;
  TRY_ASSIGN(CsoHeader header, readCsoHeader(in));
  TRY_ASSIGN(CsoIndex index, CsoIndex::read(in, total, header.shift));
  int64_t usable = 0;
  while (usable < total && index.valid(usable)) ++usable;

  const int64_t tasks = (usable + kCsoTaskBlocks - 1) / kCsoTaskBlocks;
  std::vector<CsoWorker> workers(kCsoThreads);
  std::vector<int64_t> bad(size_t(tasks), -1);
  int64_t failed = -1;
  Status s = runTasks(
      ctx, tasks, kCsoThreads,
      [&](int64_t t, int worker) {
        int64_t first = t * kCsoTaskBlocks;
        return convertCsoRange(index, first, std::min(usable, first + kCsoTaskBlocks), in, out,
                               workers[size_t(worker)], &bad[size_t(t)]);
      },
      &failed);
  if (!s.ok()) {
    // Later batches may have been written already; keep only what comes
    // before the failing block.
    if (failed >= 0 && bad[size_t(failed)] >= 0) TRY(out.truncate(uint64_t(bad[size_t(failed)]) * kIsoSector));
    return s;
  }
  if (usable < total) return Error::user(msg::kBadCsoIndex);
  return Status();
}

}  // namespace

std::string discSource(const std::string& path) {
  std::string ext = lowerExtension(path);
  const char* const* candidates = nullptr;
  static const char* const kBin[] = {".bin", ".BIN"};
  static const char* const kMdf[] = {".mdf", ".MDF"};
  if (ext == ".cue") candidates = kBin;
  if (ext == ".mds") candidates = kMdf;
  if (!candidates) return path;
  for (int i = 0; i < 2; ++i) {
    std::string data = path.substr(0, path.size() - 4) + candidates[i];
    auto info = fileInfo(data, false);
    if (info.ok() && info->type == FileType::kRegular) return data;
  }
  return path;
}

Result<DiscLayout> disc(const std::string& picked) {
  std::string path = discSource(picked);
  std::string ext = lowerExtension(path);
  if (ext == ".cue" || ext == ".mds") return Error::user(msg::kNoDataFile);
  bool image = ext == ".bin" || ext == ".img" || ext == ".nrg" || ext == ".mdf" || ext == ".cso";
  if (!image) return DiscLayout{};
  TRY_ASSIGN(File file, File::openRead(path));
  TRY_ASSIGN(uint64_t file_size, file.size());
  if (ext != ".cso") return probeRaw(file, path, file_size);
  TRY_ASSIGN(CsoHeader header, readCsoHeader(file));
  DiscLayout layout;
  layout.path = path;
  layout.kind = "CSO";
  layout.size = int64_t(header.size);
  return layout;
}

Result<std::string> DiscLayout::convert(const Context& ctx, const std::string& folder) const {
  TRY_ASSIGN(uint64_t free, diskFree(folder));
  if (free < uint64_t(size)) return Error::user(msg::kNoTempSpace);
  TRY_ASSIGN(File in, File::openRead(path));
  std::string output = joinPath(folder, outputTitle(baseName(path)) + ".iso");
  TRY_ASSIGN(File out, File::createNew(output));
  out.reserve(uint64_t(size));  // one allocation up front makes the writes faster
  TRY(kind == "CSO" ? convertCso(ctx, *this, in, out) : convertStored(ctx, *this, in, out));
  TRY(out.close());
  return output;
}

}  // namespace tovrix
