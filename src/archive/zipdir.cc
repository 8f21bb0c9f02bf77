#include "archive/zipdir.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/messages.h"
#include "base/paths.h"

namespace tovrix {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kLocator64Signature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kEnd64Size = 56;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxComment = 65535;
// A central directory larger than this is not read into memory.
constexpr uint64_t kMaxDirectory = uint64_t(1) << 30;

constexpr uint16_t kZip64Field = 0x0001;
constexpr uint16_t kUnicodePathField = 0x7075;
constexpr uint16_t kAesField = 0x9901;
constexpr uint16_t kTimestampField = 0x5455;

uint16_t u16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t u32(const unsigned char* p) { return uint32_t(u16(p)) | (uint32_t(u16(p + 2)) << 16); }
uint64_t u64(const unsigned char* p) { return uint64_t(u32(p)) | (uint64_t(u32(p + 4)) << 32); }

Error damaged() { return Error::user(msg::kDamaged); }
Error overlapping() { return Error::user(msg::kOverlappingZip); }

// The end record's numbers, widened by the ZIP64 end record where present.
struct EndRecord {
  uint64_t position = 0;  // of the record that comes first: the ZIP64 one when present
  uint64_t end = 0;
  uint64_t count = 0;
  uint64_t directory_size = 0;
  uint64_t directory_offset = 0;
  bool spanned = false;
  bool zip64 = false;
  uint32_t disk = 0;  // the number of this disk
};

// The end record at `p`, found at `position`, that runs `length` bytes
// with its comment.
EndRecord endRecordAt(const unsigned char* p, uint64_t position, uint64_t length) {
  EndRecord end;
  end.position = position;
  end.end = position + length;
  end.spanned = u16(p + 4) != 0 || u16(p + 6) != 0 || u16(p + 8) != u16(p + 10);
  end.disk = u16(p + 4);
  end.count = u16(p + 10);
  end.directory_size = u32(p + 12);
  end.directory_offset = u32(p + 16);
  return end;
}

// The last end record signature in the file's tail whose comment fits;
// failing that, the last one whose comment length runs past the end of the
// file (a comment cut, or a length written wrong: the archive before it is
// whole, and unzip and Python read it too).
Result<EndRecord> findEnd(const ByteSource& bytes) {
  const uint64_t size = bytes.size();
  if (size < kEndSize) return damaged();
  size_t tail_size = size_t(std::min<uint64_t>(size, kEndSize + kMaxComment));
  std::vector<unsigned char> tail(tail_size);
  TRY(bytes.readAt(tail.data(), tail_size, size - tail_size));
  std::optional<size_t> cut;
  for (size_t at = tail_size - kEndSize + 1; at-- > 0;) {
    const unsigned char* p = tail.data() + at;
    if (u32(p) != kEndSignature) continue;
    if (at + kEndSize + u16(p + 20) > tail_size) {
      if (!cut) cut = at;
      continue;
    }
    return endRecordAt(p, size - tail_size + at, kEndSize + u16(p + 20));
  }
  if (cut) return endRecordAt(tail.data() + *cut, size - tail_size + *cut, tail_size - *cut);
  return damaged();
}

// Reads the ZIP64 end record through its locator just before `end`, when
// there is one.
Status widenEnd(const ByteSource& bytes, EndRecord* end) {
  if (end->position < kLocatorSize) return Status();
  unsigned char locator[kLocatorSize];
  TRY(bytes.readAt(locator, kLocatorSize, end->position - kLocatorSize));
  if (u32(locator) != kLocator64Signature) return Status();
  // The locator's offset is as stored; a prefix shifts the record itself, so
  // it is looked for just before the locator, where it must be.
  if (end->position < kLocatorSize + kEnd64Size) return damaged();
  uint64_t at = end->position - kLocatorSize - kEnd64Size;
  unsigned char record[kEnd64Size];
  TRY(bytes.readAt(record, kEnd64Size, at));
  if (u32(record) != kEnd64Signature) return damaged();
  end->position = at;
  end->zip64 = true;
  end->spanned = end->spanned || u32(locator + 4) != 0 || u32(locator + 16) > 1 || u32(record + 16) != 0 ||
                 u32(record + 20) != 0 || u64(record + 24) != u64(record + 32);
  if (u32(record + 16) != 0 || end->disk != 0xFFFF) end->disk = u32(record + 16);
  end->count = u64(record + 32);
  end->directory_size = u64(record + 40);
  end->directory_offset = u64(record + 48);
  return Status();
}

// Applies the ZIP64 field: each of the sizes, the offset and the disk that
// the record marks as too large for its own field, in that order.
Status readZip64Field(const unsigned char* p, size_t len, ZipRecord* record) {
  size_t at = 0;
  auto take64 = [&](uint64_t* value) -> bool {
    if (at + 8 > len) return false;
    *value = u64(p + at);
    at += 8;
    return true;
  };
  if (record->size == 0xFFFFFFFF && !take64(&record->size)) return damaged();
  if (record->packed == 0xFFFFFFFF && !take64(&record->packed)) return damaged();
  if (record->offset == 0xFFFFFFFF && !take64(&record->offset)) return damaged();
  if (record->disk == 0xFFFF) {
    if (at + 4 > len) return damaged();
    record->disk = u32(p + at);
  }
  return Status();
}

// The Unicode Path field counts only when it belongs to this very name.
void readUnicodeField(const unsigned char* p, size_t len, ZipRecord* record) {
  if (len < 5 || p[0] != 1) return;
  uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(record->name.data()), record->name.size());
  if (u32(p + 1) != uint32_t(crc)) return;
  record->unicode_name.assign(reinterpret_cast<const char*>(p + 5), len - 5);
}

Status readExtraFields(const unsigned char* p, size_t len, ZipRecord* record) {
  bool aes_method = record->method == kZipAes;
  while (len >= 4) {
    uint16_t id = u16(p);
    size_t field = u16(p + 2);
    if (field > len - 4) break;  // a cut last field is ignored, as readers do
    const unsigned char* data = p + 4;
    if (id == kZip64Field) {
      TRY(readZip64Field(data, field, record));
    } else if (id == kUnicodePathField) {
      readUnicodeField(data, field, record);
    } else if (id == kTimestampField && field >= 5 && (data[0] & 1)) {
      record->unix_time = int32_t(u32(data + 1));
    } else if (id == kAesField && aes_method && field >= 7) {
      record->aes = true;
      record->aes_version = u16(data);
      record->method = u16(data + 5);
    }
    p += 4 + field;
    len -= 4 + field;
  }
  if (aes_method && !record->aes) return damaged();
  return Status();
}

// Reads one central record at `p`, of the `left` bytes that remain, and
// returns its length.
Result<size_t> readRecord(const unsigned char* p, size_t left, ZipRecord* record) {
  if (left < kCentralSize || u32(p) != kCentralSignature) return damaged();
  size_t name_len = u16(p + 28), extra_len = u16(p + 30), comment_len = u16(p + 32);
  size_t total = kCentralSize + name_len + extra_len + comment_len;
  if (total > left) return damaged();
  record->made_by = u16(p + 4);
  record->flags = u16(p + 8);
  record->method = u16(p + 10);
  record->dos_time = u32(p + 12);
  record->crc = u32(p + 16);
  record->packed = u32(p + 20);
  record->size = u32(p + 24);
  record->disk = u16(p + 34);
  record->attributes = u32(p + 38);
  record->offset = u32(p + 42);
  record->name.assign(reinterpret_cast<const char*>(p + kCentralSize), name_len);
  TRY(readExtraFields(p + kCentralSize + name_len, extra_len, record));
  return total;
}

// One span of the file that a part of the archive takes: [start, end).
struct Span {
  uint64_t start;
  uint64_t end;
};

// Reads local headers through a window, so that the headers of many small
// entries, close together, cost one read per window and not one each.
class HeaderWindow {
 public:
  explicit HeaderWindow(const ByteSource& bytes) : bytes_(bytes) {}
  // The fixed part of the local header at `at`, which must fit before `limit`.
  Result<const unsigned char*> header(uint64_t at, uint64_t limit) {
    if (at > limit || limit - at < kLocalSize) return damaged();
    if (at < start_ || at + kLocalSize > start_ + buffer_.size()) {
      size_t len = size_t(std::min<uint64_t>(kWindow, limit - at));
      buffer_.resize(len);
      TRY(bytes_.readAt(buffer_.data(), len, at));
      start_ = at;
    }
    const unsigned char* p = buffer_.data() + (at - start_);
    if (u32(p) != kLocalSignature) return damaged();
    return p;
  }

 private:
  static constexpr uint64_t kWindow = 65536;
  const ByteSource& bytes_;
  std::vector<unsigned char> buffer_;
  uint64_t start_ = 0;
};

// The disks of a spanned set one after another, as one run of bytes.
class DiskBytes : public ByteSource {
 public:
  void add(File file, uint64_t size) {
    starts_.push_back(size_);
    files_.push_back(std::move(file));
    size_ += size;
  }
  const std::vector<uint64_t>& starts() const { return starts_; }
  uint64_t size() const override { return size_; }
  Status readAt(void* buf, size_t len, uint64_t offset) const override {
    if (offset > size_ || size_ - offset < len) return damaged();
    auto* out = static_cast<unsigned char*>(buf);
    while (len > 0) {
      size_t disk = size_t(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
      uint64_t end = disk + 1 < starts_.size() ? starts_[disk + 1] : size_;
      size_t part = size_t(std::min<uint64_t>(len, end - offset));
      TRY(files_[disk].readExactlyAt(out, part, offset - starts_[disk]));
      out += part;
      offset += part;
      len -= part;
    }
    return Status();
  }

 private:
  std::vector<File> files_;
  std::vector<uint64_t> starts_;
  uint64_t size_ = 0;
};

// The most disks a set may have (Info-ZIP's names go from ".z01" to ".z99",
// then ".z100" on); an end record naming more is refused as damaged.
constexpr uint32_t kMaxDisks = 999;

// The name of disk `number` (counted from 0) of the set whose last disk is
// `path`: "a.z01" for disk 0 of "a.zip"; "A.Z01" beside "A.ZIP".
std::string diskName(const std::string& path, uint32_t number) {
  std::string stem = path.size() > 4 ? path.substr(0, path.size() - 4) : path;
  bool upper = path.size() > 4 && path[path.size() - 3] == 'Z';
  std::string digits = std::to_string(number + 1);
  if (digits.size() < 2) digits.insert(0, "0");
  return stem + (upper ? ".Z" : ".z") + digits;
}

// The layout check of a spanned set: its disks read one after another,
// each record's offset counted from the start of its own disk.
Status checkSpannedSet(const std::string& path, File last, uint64_t last_size, ZipDirectory& directory) {
  DiskBytes disks;
  for (uint32_t d = 0; d < directory.last_disk; ++d) {
    std::string name = diskName(path, d);
    if (!fileInfo(name, false).ok()) {
      return Error::user(std::string(msg::kMissingVolume) + std::string(baseName(name)));
    }
    TRY_ASSIGN(File file, File::openRead(name));
    TRY_ASSIGN(uint64_t size, file.size());
    disks.add(std::move(file), size);
  }
  disks.add(std::move(last), last_size);
  directory.disk_starts = disks.starts();
  directory.directory_start += directory.disk_starts.back();
  return checkZipLayout(disks, directory);
}

}  // namespace

Status MemoryBytes::readAt(void* buf, size_t len, uint64_t offset) const {
  if (offset > bytes_.size() || bytes_.size() - offset < len) return damaged();
  if (len > 0) std::memcpy(buf, bytes_.data() + offset, len);
  return Status();
}

Result<ZipDirectory> readZipDirectory(const ByteSource& bytes) {
  TRY_ASSIGN(EndRecord end, findEnd(bytes));
  TRY(widenEnd(bytes, &end));
  // The central directory ends where the end records begin; where it
  // starts tells how far the archive was moved from the offsets it stores.
  if (end.directory_size > end.position || end.directory_size > kMaxDirectory) return damaged();
  ZipDirectory out;
  out.directory_start = end.position - end.directory_size;
  if (end.directory_offset > out.directory_start) return damaged();
  out.prefix = out.directory_start - end.directory_offset;
  out.end = end.end;
  out.spanned = end.spanned;
  out.last_disk = end.disk;

  std::vector<unsigned char> directory(size_t(end.directory_size));
  TRY(bytes.readAt(directory.data(), directory.size(), out.directory_start));
  size_t at = 0;
  while (at < directory.size()) {
    ZipRecord record;
    TRY_ASSIGN(size_t len, readRecord(directory.data() + at, directory.size() - at, &record));
    at += len;
    out.entries.push_back(std::move(record));
  }
  // Writers that know no ZIP64 let the 16-bit count wrap past 65,535.
  uint64_t found = out.entries.size();
  if (end.zip64 ? found != end.count : (found & 0xFFFF) != end.count) return damaged();
  return out;
}

Status checkZipLayout(const ByteSource& bytes, ZipDirectory& directory) {
  const uint64_t size = bytes.size();
  uint64_t packed_sum = 0;
  for (const ZipRecord& record : directory.entries) {
    if (record.packed > size - packed_sum) return overlapping();
    packed_sum += record.packed;
  }

  // Every entry, with its local header, must fit between the prefix and the
  // central directory, and no two may share a byte.
  std::vector<ZipRecord*> order;
  order.reserve(directory.entries.size());
  for (ZipRecord& record : directory.entries) order.push_back(&record);
  auto position = [&directory](const ZipRecord* record) {
    const std::vector<uint64_t>& disks = directory.disk_starts;
    return std::pair(disks.empty() ? 0 : std::min<uint64_t>(record->disk, disks.size()), record->offset);
  };
  std::sort(order.begin(), order.end(),
            [&](const ZipRecord* a, const ZipRecord* b) { return position(a) < position(b); });

  HeaderWindow window(bytes);
  const std::vector<uint64_t>& disks = directory.disk_starts;
  const uint64_t limit = directory.directory_start;
  const uint64_t first = disks.empty() ? directory.prefix : 0;
  uint64_t covered = first;  // the end of the last span, in file order
  for (ZipRecord* record : order) {
    if (!disks.empty() && record->disk >= disks.size()) return damaged();
    uint64_t base = disks.empty() ? directory.prefix : disks[record->disk];
    if (base > limit || record->offset > limit - base) return overlapping();
    uint64_t start = base + record->offset;
    if (start < covered) return overlapping();
    TRY_ASSIGN(const unsigned char* header, window.header(start, limit));
    uint64_t header_len = kLocalSize + u16(header + 26) + u16(header + 28);
    if (header_len > limit - start || record->packed > limit - start - header_len) return overlapping();
    record->data_offset = start + header_len;
    covered = start + header_len + record->packed;
  }
  return Status();
}

Status checkZipBytes(std::string_view bytes) {
  MemoryBytes source(bytes);
  TRY_ASSIGN(ZipDirectory directory, readZipDirectory(source));
  return checkZipLayout(source, directory);
}

bool zipWithShiftedOffsets(const std::string& path) {
  Result<File> file = File::openRead(path);
  if (!file.ok()) return false;
  Result<uint64_t> size = file->size();
  if (!size.ok()) return false;
  FileBytes bytes(*file, *size);
  Result<ZipDirectory> directory = readZipDirectory(bytes);
  if (!directory.ok() || directory->prefix == 0 || directory->spanned || directory->end != *size) return false;
  if (directory->entries.empty()) return false;
  uint64_t first = directory->entries.front().offset;
  for (const ZipRecord& record : directory->entries) first = std::min(first, record.offset);
  unsigned char signature[4];
  if (first > directory->directory_start - directory->prefix) return false;
  if (!bytes.readAt(signature, sizeof signature, directory->prefix + first).ok()) return false;
  return u32(signature) == kLocalSignature;
}

Result<std::optional<ZipDirectory>> readCheckedZip(const std::string& path) {
  TRY_ASSIGN(File file, File::openRead(path));
  TRY_ASSIGN(uint64_t size, file.size());
  FileBytes bytes(file, size);
  Result<ZipDirectory> directory = readZipDirectory(bytes);
  if (!directory.ok()) return std::optional<ZipDirectory>();
  if (directory->spanned && directory->last_disk > 0) {
    if (directory->last_disk > kMaxDisks) return damaged();
    TRY(checkSpannedSet(path, std::move(file), size, *directory));
  } else {
    TRY(checkZipLayout(bytes, *directory));
  }
  return std::optional<ZipDirectory>(std::move(*directory));
}

}  // namespace tovrix
