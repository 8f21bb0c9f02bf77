// Archives built byte by byte for the header readers' tests: RAR 5 blocks
// with their CRC32 and 7Z archives around a given header.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovrix::testing {

inline std::string le32Bytes(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += char(v >> (8 * i));
  return out;
}

inline std::string le64Bytes(uint64_t v) { return le32Bytes(uint32_t(v)) + le32Bytes(uint32_t(v >> 32)); }

inline uint32_t crcOf(const std::string& bytes) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
}

// RAR 5's variable-length integer.
inline std::string vint(uint64_t v) {
  std::string out;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out += char(b);
  } while (v);
  return out;
}

// One RAR 5 block: CRC32, size, type, flags, extra and data sizes, the
// type's fields, the extra area; then the data.
inline std::string rar5Block(uint64_t type, uint64_t flags, const std::string& fields, const std::string& extra = "",
                             const std::string& data = "") {
  if (!extra.empty()) flags |= 0x01;
  if (!data.empty()) flags |= 0x02;
  std::string body = vint(type) + vint(flags);
  if (flags & 0x01) body += vint(extra.size());
  if (flags & 0x02) body += vint(data.size());
  body += fields + extra;
  std::string sized = vint(body.size()) + body;
  return le32Bytes(crcOf(sized)) + sized + data;
}

// An extra record: size, type, data.
inline std::string rar5Record(uint64_t type, const std::string& data) {
  std::string typed = vint(type) + data;
  return vint(typed.size()) + typed;
}

struct Rar5File {
  Rar5File(std::string name_, std::string data_ = "", uint64_t attributes_ = 0100644, uint64_t host_ = 1,
           uint64_t file_flags = 0)
      : name(std::move(name_)), data(std::move(data_)), attributes(attributes_), host(host_), fileFlags(file_flags) {}
  std::string name;
  std::string data;         // stored as is (method 0)
  uint64_t attributes = 0100644;
  uint64_t host = 1;        // 0 Windows, 1 Unix
  uint64_t fileFlags = 0;   // 0x01 folder, 0x08 size unknown
  std::string extra;        // extra records
  uint64_t type = 2;        // 2 file, 3 service
  uint64_t headerFlags = 0;
  std::optional<uint32_t> unixTime;  // the header's own modification time
};

inline std::string rar5FileBlock(const Rar5File& f) {
  const uint64_t time_flag = f.unixTime ? 0x02 : 0;
  std::string fields = vint(f.fileFlags | time_flag | 0x04) + vint(f.data.size()) + vint(f.attributes) +
                       (f.unixTime ? le32Bytes(*f.unixTime) : "") + le32Bytes(crcOf(f.data)) + vint(0) +
                       vint(f.host) + vint(f.name.size()) + f.name;
  return rar5Block(f.type, f.headerFlags, fields, f.extra, f.data);
}

inline const std::string kRar5Signature("Rar!\x1A\x07\x01\x00", 8);

inline std::string rar5MainBlock(uint64_t archive_flags = 0) { return rar5Block(1, 0, vint(archive_flags)); }
inline std::string rar5EndBlock(uint64_t end_flags = 0) { return rar5Block(5, 0, vint(end_flags)); }

// Signature, main header, the files, end of archive.
inline std::string rar5Archive(const std::vector<Rar5File>& files) {
  std::string out = kRar5Signature + rar5MainBlock();
  for (const Rar5File& f : files) out += rar5FileBlock(f);
  return out + rar5EndBlock();
}

// A 7Z archive: signature header, `packed` (the packed streams), `header`.
inline std::string sevenZipAround(const std::string& header, const std::string& packed = "") {
  std::string tail = le64Bytes(packed.size()) + le64Bytes(header.size()) + le32Bytes(crcOf(header));
  return std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + le32Bytes(crcOf(tail)) + tail + packed + header;
}

}  // namespace tovrix::testing
