// A ZIP written byte by byte, so that a test controls exactly how each name
// is stored: its bytes, the UTF-8 flag and an Info-ZIP Unicode Path field.
// Entries are stored (not compressed) and marked as made on FAT unless a
// Unix mode is given.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tovrix::testing {

struct RawZipEntry {
  RawZipEntry(std::string stored, std::string bytes, bool flag = false, std::string unicode = "")
      : name(std::move(stored)), data(std::move(bytes)), utf8_flag(flag), unicode_path(std::move(unicode)) {}
  std::string name;  // the stored bytes; a trailing "/" makes a folder
  std::string data;
  bool utf8_flag = false;
  std::string unicode_path;  // when set, an Info-ZIP Unicode Path field with this UTF-8 name
  uint32_t unix_mode = 0;    // when set, made on Unix with this mode (0120777 for a link)
};

namespace raw_zip_detail {
inline void put16(std::string& out, uint32_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char((v >> 8) & 0xFF));
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
inline uint32_t crc(const std::string& data) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
}
inline std::string extraField(const RawZipEntry& e) {
  if (e.unicode_path.empty()) return "";
  std::string body;
  body.push_back(1);
  put32(body, crc(e.name));
  body += e.unicode_path;
  std::string out;
  put16(out, 0x7075);
  put16(out, uint32_t(body.size()));
  return out + body;
}
}  // namespace raw_zip_detail

inline std::string rawZip(const std::vector<RawZipEntry>& entries) {
  using namespace raw_zip_detail;
  std::string out, central;
  for (const RawZipEntry& e : entries) {
    uint32_t offset = uint32_t(out.size());
    uint32_t sum = crc(e.data);
    uint16_t flags = e.utf8_flag ? 0x0800 : 0;
    std::string extra = extraField(e);
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, 0);       // stored
    put16(out, 0);       // time
    put16(out, 0x5821);  // date: 2024-01-01
    put32(out, sum);
    put32(out, uint32_t(e.data.size()));
    put32(out, uint32_t(e.data.size()));
    put16(out, uint32_t(e.name.size()));
    put16(out, uint32_t(extra.size()));
    out += e.name + extra + e.data;

    bool folder = !e.name.empty() && e.name.back() == '/';
    put32(central, 0x02014b50);
    put16(central, e.unix_mode ? 0x0314 : 20);  // made by: Unix or FAT, version 2.0
    put16(central, 20);
    put16(central, flags);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x5821);
    put32(central, sum);
    put32(central, uint32_t(e.data.size()));
    put32(central, uint32_t(e.data.size()));
    put16(central, uint32_t(e.name.size()));
    put16(central, uint32_t(extra.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.unix_mode ? e.unix_mode << 16 : folder ? 0x10 : 0x20);
    put32(central, offset);
    central += e.name + extra;
  }
  uint32_t central_offset = uint32_t(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, uint32_t(entries.size()));
  put16(out, uint32_t(entries.size()));
  put32(out, uint32_t(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

}  // namespace tovrix::testing
