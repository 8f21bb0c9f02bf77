// The RAR 5 header reader: the chain of block headers from the signature
// to the end-of-archive header, skipping each block's data.
#include "archive/rar5_headers.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/header_listing.h"
#include "sys/file.h"

namespace tovrix {

namespace {

constexpr unsigned char kSignature[8] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
constexpr uint64_t kMaxHeaderSize = 2u << 20;  // the format's own limit
constexpr size_t kWindowSize = 256u << 10;

enum : uint64_t {
  kMainHeader = 1,
  kFileHeader = 2,
  kServiceHeader = 3,
  kEncryptionHeader = 4,
  kEndHeader = 5,
};

// Header flags.
constexpr uint64_t kHasExtra = 0x01;
constexpr uint64_t kHasData = 0x02;
constexpr uint64_t kSplitBefore = 0x08;
constexpr uint64_t kSplitAfter = 0x10;

constexpr uint64_t kVolumeArchive = 0x01;  // main header
constexpr uint64_t kMoreVolumes = 0x01;    // end-of-archive header

// File header flags.
constexpr uint64_t kDirectory = 0x01;
constexpr uint64_t kHasTime = 0x02;
constexpr uint64_t kHasCrc = 0x04;
constexpr uint64_t kUnknownSize = 0x08;

// Extra records of file and service headers.
enum : uint64_t {
  kEncryptionRecord = 1,
  kHashRecord = 2,
  kTimeRecord = 3,
  kVersionRecord = 4,
  kRedirectionRecord = 5,
  kOwnerRecord = 6,
  kServiceDataRecord = 7,
};

enum : uint64_t { kWindowsHost = 0, kUnixHost = 1 };

constexpr uint64_t kWindowsDirectory = 0x10;
constexpr uint64_t kWindowsReparsePoint = 0x400;

// A bounded span read item by item; the first failure makes all later reads fail.
class Fields {
 public:
  Fields(const unsigned char* data, size_t size) : p_(data), left_(size) {}
  size_t left() const { return left_; }
  const unsigned char* here() const { return p_; }

  // Seven bits a byte, low first; the top bit says another follows.
  bool vint(uint64_t* out) {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (left_ == 0) return fail();
      unsigned char b = *p_++;
      --left_;
      if (shift == 63 && (b & 0x7E)) return fail();
      value |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) {
        *out = value;
        return true;
      }
    }
    return fail();
  }
  bool skip(uint64_t n) {
    if (n > left_) return fail();
    p_ += n;
    left_ -= n;
    return true;
  }
  bool take(uint64_t n, Fields* out) {
    if (n > left_) return fail();
    *out = Fields(p_, n);
    return skip(n);
  }
  // Keeps only the first `n` bytes.
  bool limit(uint64_t n) {
    if (n > left_) return fail();
    left_ = n;
    return true;
  }
  bool fail() {
    left_ = 0;
    return false;
  }

 private:
  const unsigned char* p_;
  size_t left_;
};

// Positioned reads through one window, refilled only when a request falls
// outside it: headers of small blocks share one read.
class Window {
 public:
  Window(const File& file, uint64_t file_size) : file_(file), file_size_(file_size) {}
  // `size` bytes at `offset`, all within the file, or null.
  const unsigned char* at(uint64_t offset, size_t size) {
    if (offset > file_size_ || size > file_size_ - offset) return nullptr;
    if (offset >= start_ && offset + size <= start_ + buffer_.size()) {
      return reinterpret_cast<const unsigned char*>(buffer_.data()) + (offset - start_);
    }
    size_t want = size_t(std::min<uint64_t>(std::max(size, kWindowSize), file_size_ - offset));
    buffer_.resize(want);
    if (!file_.readExactlyAt(buffer_.data(), want, offset).ok()) {
      buffer_.clear();
      return nullptr;
    }
    start_ = offset;
    return reinterpret_cast<const unsigned char*>(buffer_.data());
  }

 private:
  const File& file_;
  uint64_t file_size_;
  uint64_t start_ = 0;
  std::string buffer_;
};

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// What a file or service header says, with its name.
struct FileFields {
  uint64_t flags = 0;
  uint64_t size = 0;
  uint64_t attributes = 0;
  uint64_t host = 0;
  std::string name;
  int64_t modified = -1;  // seconds since 1970
  bool encrypted = false;
  bool plain = true;  // no redirection, version or record of unknown kind
};

// The modification time of a time record: Unix seconds, or a Windows file
// time (100 ns steps since 1601) rounded down to seconds as the engine's
// listing prints it; nothing when the record holds none or does not read,
// and then the header's time stands, as in the engine's listing.
std::optional<int64_t> recordTime(Fields record) {
  constexpr uint64_t kUnixTime = 0x01;
  constexpr uint64_t kModified = 0x02;
  uint64_t flags = 0;
  if (!record.vint(&flags) || !(flags & kModified)) return std::nullopt;
  if (flags & kUnixTime) {
    if (record.left() < 4) return std::nullopt;
    return int64_t(le32(record.here()));
  }
  if (record.left() < 8) return std::nullopt;
  uint64_t ticks = uint64_t(le32(record.here())) | uint64_t(le32(record.here() + 4)) << 32;
  return int64_t(ticks / 10000000) - int64_t(11644473600);
}

bool readFileFields(Fields body, Fields extra, FileFields* out) {
  uint64_t compression = 0, name_size = 0;
  if (!body.vint(&out->flags) || !body.vint(&out->size) || !body.vint(&out->attributes)) return false;
  if (out->flags & kHasTime) {
    if (body.left() < 4) return false;
    out->modified = int64_t(le32(body.here()));
    body.skip(4);
  }
  if ((out->flags & kHasCrc) && !body.skip(4)) return false;
  if (!body.vint(&compression) || !body.vint(&out->host) || !body.vint(&name_size)) return false;
  Fields name(nullptr, 0);
  if (!body.take(name_size, &name)) return false;
  out->name.assign(reinterpret_cast<const char*>(name.here()), name.left());
  bool timed = false;
  while (extra.left() > 0) {
    uint64_t size = 0, type = 0;
    Fields record(nullptr, 0);
    if (!extra.vint(&size) || size == 0 || !extra.take(size, &record) || !record.vint(&type)) return false;
    switch (type) {
      case kEncryptionRecord:
        out->encrypted = true;
        break;
      case kTimeRecord:
        // Only the first one counts.
        if (std::optional<int64_t> modified = recordTime(record); modified && !timed) out->modified = *modified;
        timed = true;
        break;
      case kHashRecord:
      case kOwnerRecord:
      case kServiceDataRecord:
        break;
      default:  // versions, links and copies, and what this reader does not know
        out->plain = false;
    }
  }
  return true;
}

// A folder or a regular file, as the attributes also say.
bool plainKind(const FileFields& file) {
  bool folder = file.flags & kDirectory;
  if (file.host == kUnixHost) return (file.attributes & 0xF000) == (folder ? 0x4000u : 0x8000u);
  if (file.host != kWindowsHost) return false;
  return !(file.attributes & kWindowsReparsePoint) && bool(file.attributes & kWindowsDirectory) == folder;
}

// Service headers that hold nothing the listing shows.
bool quietService(const std::string& name) { return name == "CMT" || name == "QO" || name == "RR"; }

}  // namespace

std::optional<Listing> readRar5Headers(const Context& ctx, const std::string& path, const HeaderEntryFn& each) {
  if (ctx.done()) return std::nullopt;
  Result<File> opened = File::openRead(path);
  if (!opened.ok()) return std::nullopt;
  Result<uint64_t> file_size = opened.value().size();
  if (!file_size.ok()) return std::nullopt;
  const uint64_t end = file_size.value();
  Window window(opened.value(), end);
  const unsigned char* signature = window.at(0, sizeof kSignature);
  if (!signature || std::memcmp(signature, kSignature, sizeof kSignature) != 0) return std::nullopt;

  ListingBuilder builder("Rar5", path, false, each);
  uint64_t pos = sizeof kSignature;
  bool first = true;
  for (uint64_t blocks = 0;; ++blocks) {
    if (blocks % 1024 == 0 && ctx.done()) return std::nullopt;
    // The CRC32, then the header's size in at most three bytes (2 MiB).
    size_t lead_size = size_t(std::min<uint64_t>(7, end - pos));
    if (lead_size < 6) return std::nullopt;
    const unsigned char* lead = window.at(pos, lead_size);
    if (!lead) return std::nullopt;
    Fields size_field(lead + 4, std::min<size_t>(3, lead_size - 4));
    uint64_t header_size = 0;
    if (!size_field.vint(&header_size) || header_size == 0 || header_size > kMaxHeaderSize) return std::nullopt;
    size_t size_bytes = size_t(size_field.here() - (lead + 4));
    size_t whole = 4 + size_bytes + size_t(header_size);
    const unsigned char* header = window.at(pos, whole);
    if (!header) return std::nullopt;
    uint32_t stored = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                      uint32_t(header[3]) << 24;
    if (uint32_t(crc32(0, header + 4, uInt(whole - 4))) != stored) return std::nullopt;

    Fields body(header + 4 + size_bytes, size_t(header_size));
    uint64_t type = 0, flags = 0, extra_size = 0, data_size = 0;
    if (!body.vint(&type) || !body.vint(&flags)) return std::nullopt;
    if ((flags & kHasExtra) && !body.vint(&extra_size)) return std::nullopt;
    if ((flags & kHasData) && !body.vint(&data_size)) return std::nullopt;
    if ((flags & (kSplitBefore | kSplitAfter)) || extra_size > body.left()) return std::nullopt;
    Fields extra(body.here() + (body.left() - extra_size), size_t(extra_size));
    body.limit(body.left() - extra_size);
    if (first != (type == kMainHeader)) return std::nullopt;  // also encrypted headers
    first = false;

    switch (type) {
      case kMainHeader: {
        uint64_t archive_flags = 0;
        if (!body.vint(&archive_flags) || (archive_flags & kVolumeArchive)) return std::nullopt;
        break;
      }
      case kFileHeader:
      case kServiceHeader: {
        FileFields file;
        if (!readFileFields(body, extra, &file) || !file.plain) return std::nullopt;
        if (type == kServiceHeader) {
          if (!quietService(file.name)) return std::nullopt;
          break;
        }
        if ((file.flags & kUnknownSize) || !plainKind(file)) return std::nullopt;
        if ((file.flags & kDirectory) && file.size != 0) return std::nullopt;
        HeaderEntry entry{std::move(file.name), bool(file.flags & kDirectory), file.size, data_size,
                          file.modified, file.encrypted};
        if (!builder.add(std::move(entry))) return std::nullopt;
        break;
      }
      case kEndHeader: {
        uint64_t end_flags = 0;
        if (!body.vint(&end_flags) || (end_flags & kMoreVolumes)) return std::nullopt;
        return builder.take();
      }
      default:
        return std::nullopt;
    }
    uint64_t next = pos + whole;
    if (data_size > end - next) return std::nullopt;
    pos = next + data_size;
  }
}

}  // namespace tovrix
