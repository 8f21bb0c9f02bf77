// The 7Z and RAR 5 header readers on the same bytes. A listing either
// reader gives must hold together as the engine's listing would: rows are
// the first entries counted, their sizes add up to the total, every name is
// plain and measured, and the encrypted flag comes from the rows.
//
// Byte 0 says whether the harness first makes the checksums match (1: the
// 7Z start and next-header CRCs, 2: every RAR 5 block's CRC32), so that
// mutations reach past them, as a crafted archive's would.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "archive/header_listing.h"
#include "archive/rar5_headers.h"
#include "archive/sevenzip_headers.h"
#include "support.h"

#include <zlib.h>

#include <string>

namespace {

uint32_t crcOf(const std::string& bytes, size_t at, size_t size) {
  return uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at), uInt(size)));
}

void putLe32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (8 * i));
}

uint64_t le64(const std::string& bytes, size_t at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void fixSevenZipCrcs(std::string& bytes) {
  if (bytes.size() < 32) return;
  uint64_t offset = le64(bytes, 12), size = le64(bytes, 20);
  if (offset <= bytes.size() - 32 && size <= bytes.size() - 32 - offset) {
    putLe32(bytes, 28, crcOf(bytes, 32 + offset, size));
  }
  putLe32(bytes, 8, crcOf(bytes, 12, 20));
}

// A RAR 5 vint at `at`, or false past `end`.
bool vint(const std::string& bytes, size_t* at, size_t end, uint64_t* out) {
  *out = 0;
  for (int shift = 0; shift < 64 && *at < end; shift += 7) {
    unsigned char b = bytes[(*at)++];
    *out |= uint64_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

void fixRar5Crcs(std::string& bytes) {
  size_t pos = 8;
  for (int blocks = 0; blocks < 100000 && pos + 5 <= bytes.size(); ++blocks) {
    size_t at = pos + 4;
    uint64_t header_size = 0, type = 0, flags = 0, extra = 0, data = 0;
    if (!vint(bytes, &at, bytes.size(), &header_size) || header_size > bytes.size() - at) return;
    size_t end = at + header_size;
    putLe32(bytes, pos, crcOf(bytes, pos + 4, end - pos - 4));
    if (!vint(bytes, &at, end, &type) || !vint(bytes, &at, end, &flags)) return;
    if ((flags & 1) && !vint(bytes, &at, end, &extra)) return;
    if ((flags & 2) && !vint(bytes, &at, end, &data)) return;
    if (data > bytes.size() - end) return;
    pos = end + data;
  }
}

void checkListing(const tovrix::Listing& listing, std::string_view separators) {
  using tovrix::fuzz::expect;
  expect(listing.count >= 0 && listing.rows.size() == size_t(std::min<int64_t>(listing.count, tovrix::kMaxRows)),
         "the rows are the first entries counted");
  uint64_t sum = 0;
  bool locked = false;
  for (const tovrix::Entry& entry : listing.rows) {
    expect(tovrix::plainEntryName(entry.name, separators), "every name is plain");
    expect(entry.name.size() <= listing.longestPath, "the longest path is measured");
    expect(entry.size <= listing.total - sum, "the sizes add up within the total");
    sum += entry.size;
    locked = locked || entry.locked;
  }
  if (listing.count <= tovrix::kMaxRows) {
    expect(sum == listing.total, "the sizes add up to the total");
    expect(locked == listing.encrypted, "the encrypted flag comes from the rows");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes(tovrix::fuzz::text(data + 1, size - 1));
  if (data[0] == 1) fixSevenZipCrcs(bytes);
  if (data[0] == 2) fixRar5Crcs(bytes);
  const std::string path = tovrix::fuzz::writeScratch("archive", bytes);
  const tovrix::Context ctx = tovrix::Context::background();
  if (std::optional<tovrix::Listing> listing = tovrix::readSevenZipHeaders(ctx, path)) {
    tovrix::fuzz::expect(listing->kind == "7z", "a 7Z listing");
    checkListing(*listing, "/\\");
  }
  if (std::optional<tovrix::Listing> listing = tovrix::readRar5Headers(ctx, path)) {
    tovrix::fuzz::expect(listing->kind == "Rar5", "a RAR 5 listing");
    checkListing(*listing, "/");
  }
  return 0;
}
