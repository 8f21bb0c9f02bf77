// A ZIP's central directory read from the raw bytes, and the layout check
// that every ZIP passes before anything of it is extracted.
//
// readZipDirectory finds the end record (and the ZIP64 one), reads every
// central record with its ZIP64 sizes, Unicode Path field and AES method,
// and works out how many bytes precede the archive (a self-extractor's
// stub). checkZipLayout then reads each local header and refuses an archive
// whose entries overlap one another or the central directory, or whose
// compressed sizes add up to more than the file: the shape of the
// overlapping "zip bombs" that make one small kernel expand many times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/file.h"

namespace tovrix {

// Bytes that can be read at any offset.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly `len` bytes at `offset`; fewer is an error.
  virtual Status readAt(void* buf, size_t len, uint64_t offset) const = 0;
};

// The bytes of an open file.
class FileBytes : public ByteSource {
 public:
  FileBytes(const File& file, uint64_t size) : file_(file), size_(size) {}
  uint64_t size() const override { return size_; }
  Status readAt(void* buf, size_t len, uint64_t offset) const override {
    return file_.readExactlyAt(buf, len, offset);
  }

 private:
  const File& file_;
  uint64_t size_;
};

// Bytes in memory.
class MemoryBytes : public ByteSource {
 public:
  explicit MemoryBytes(std::string_view bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  Status readAt(void* buf, size_t len, uint64_t offset) const override;

 private:
  std::string_view bytes_;
};

// Compression methods by their ZIP numbers.
inline constexpr uint16_t kZipStored = 0;
inline constexpr uint16_t kZipDeflated = 8;
inline constexpr uint16_t kZipAes = 99;  // the real method is in the AES field

// One central directory record.
struct ZipRecord {
  std::string name;          // the stored bytes
  std::string unicode_name;  // a valid Info-ZIP Unicode Path field's name, else ""
  uint16_t made_by = 0;      // the "version made by" field; the high byte is the system
  uint16_t flags = 0;
  uint16_t method = 0;       // for an AES entry, the method inside the AES field
  bool aes = false;          // WinZip AES encryption
  uint16_t aes_version = 0;  // 2 (AE-2) stores no CRC-32; the MAC stands for it
  uint32_t crc = 0;
  uint64_t packed = 0;       // the compressed size
  uint64_t size = 0;         // the uncompressed size
  uint32_t disk = 0;         // the disk the entry starts on
  uint64_t offset = 0;       // of the local header, as stored (before the prefix)
  uint32_t attributes = 0;   // the external attributes
  uint32_t dos_time = 0;     // the MS-DOS date (high half) and time (low half), local time
  int64_t unix_time = -1;    // an extended timestamp field's modification time, when there is one
  uint64_t data_offset = 0;  // where the data starts in the file; set by checkZipLayout

  bool encrypted() const { return (flags & 0x0001) != 0 || aes; }
  bool utf8() const { return (flags & 0x0800) != 0; }
};

// What readZipDirectory found.
struct ZipDirectory {
  std::vector<ZipRecord> entries;
  uint64_t prefix = 0;           // bytes before the archive; stored offsets are shifted by it
  uint64_t directory_start = 0;  // where the central directory really starts
  uint64_t end = 0;              // where the end records end
  bool spanned = false;          // the end record names more than one disk
  uint32_t last_disk = 0;        // the number of the disk that holds the end record
  // For the disks of a spanned set read as one run of bytes (readCheckedZip
  // does): where each disk starts in that run. Empty for a single file.
  std::vector<uint64_t> disk_starts;
};

// Reads the central directory of `bytes`. A file without a readable end
// record or central directory fails with Error::user(msg::kDamaged).
Result<ZipDirectory> readZipDirectory(const ByteSource& bytes);

// Refuses, with Error::user(msg::kOverlappingZip), entries whose local
// headers or data overlap each other, the central directory or the
// prefix, reach past the central directory, or whose compressed sizes add
// up to more than the file. A local header that is not there is
// Error::user(msg::kDamaged). Sets each record's data_offset. With
// disk_starts set, `bytes` are the disks one after another and each
// record's offset counts from the start of its own disk.
Status checkZipLayout(const ByteSource& bytes, ZipDirectory& directory);

// True when `path` is a ZIP with other data in front whose offsets were
// left as they were: a central directory found `prefix` bytes past where
// its end record places it, the end record (with its comment) ending the
// file and a local header where the first record, shifted, says. Such a
// file need not begin with a local header, and the engine cannot read it.
bool zipWithShiftedOffsets(const std::string& path);

// Both steps on bytes in memory; for tests and fuzzing.
Status checkZipBytes(std::string_view bytes);

// Both steps on the file `path`: its checked directory, or nothing when it
// has no central directory this reader can read (a damaged one, or none).
// The last disk of a spanned set ("a.zip" of "a.z01", "a.z02", "a.zip", as
// zip -s writes them) is checked with the disks before it, read from the
// files beside it: a disk that is not there fails with msg::kMissingVolume
// and its name.
Result<std::optional<ZipDirectory>> readCheckedZip(const std::string& path);

}  // namespace tovrix
