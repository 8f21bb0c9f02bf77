// The 7Z header reader: signature header, (packed) header, streams and files.
#include "archive/sevenzip_headers.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/header_listing.h"
#include "sys/file.h"

namespace tovrix {

namespace {

constexpr unsigned char kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
// Offsets stored in the archive count from the end of these 32 bytes, so reads add this size and
// the room in the file is computed without it.
constexpr size_t kSignatureHeaderSize = 32;

// The property identifiers of the header.
enum : uint64_t {
  // Closes each section and property list. readSubStreams also starts from it, so that its
  // checksum loop does not run when the section is absent.
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kMTime = 0x14,
  kWinAttributes = 0x15,
  kEncodedHeader = 0x17,
};

// With 64 streams a coder at most, a folder has no more than 64 * 64 = 4096 inputs or outputs, so
// the sums in readFolder cannot overflow.
constexpr uint64_t kMaxCoders = 64;
constexpr uint64_t kMaxCoderStreams = 64;

constexpr uint32_t kDirectoryAttribute = 0x10;
constexpr uint32_t kReparsePointAttribute = 0x400;
constexpr uint32_t kUnixExtension = 0x8000;  // the high 16 bits hold a Unix mode

// The size is narrowed to zlib's uInt. The callers pass 20 bytes or a header already held to
// kMaxOwnHeaderBytes.
uint32_t crc32Of(const unsigned char* data, size_t size) {
  return static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(size)));
}

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters.
uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// Reads the header's items from a bounded span; every read checks what is
// left, and the first failure makes every later read fail too.
class Bytes {
 public:
  // Only points into the caller's buffer, which must stay alive and unmoved while this reader or a
  // span taken from it is in use.
  Bytes(const unsigned char* data, size_t size) : p_(data), left_(size) {}
  bool ok() const { return ok_; }
  size_t left() const { return left_; }
  const unsigned char* here() const { return p_; }

  bool byte(uint8_t* out) {
    if (!ok_ || left_ < 1) return fail();
    *out = *p_++;
    --left_;
    return true;
  }
  // The variable-length number: the leading one bits of the first byte
  // say how many little-endian bytes follow.
  bool number(uint64_t* out) {
    uint8_t first = 0;
    if (!byte(&first)) return false;
    // Example: 0x81 0x02 has one leading one bit, so 0x02 becomes the low byte; the next mask bit,
    // 0x40, is clear, and the remaining bits of 0x81 give 1 << 8, for 258 in all.
    uint64_t value = 0;
    uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i, mask >>= 1) {
      // The first clear bit ends the length prefix; the bits below it are the top bits of the
      // value. A first byte of 0xFF has no clear bit, so all eight following bytes form the
      // number.
      if ((first & mask) == 0) {
        *out = value | (uint64_t(first & (mask - 1)) << (8 * i));
        return true;
      }
      uint8_t b = 0;
      if (!byte(&b)) return false;
      value |= uint64_t(b) << (8 * i);
    }
    *out = value;
    return true;
  }
  // A number that counts items of at least one byte each in what is left.
  bool count(uint64_t* out) { return number(out) && (*out <= left_ || fail()); }
  bool u32(uint32_t* out) {
    if (!ok_ || left_ < 4) return fail();
    *out = le32(p_);
    p_ += 4;
    left_ -= 4;
    return true;
  }
  // The 64-bit size is compared before the pointer moves, so a huge one cannot wrap. The new span
  // has its own failure state: a failed read in it does not mark this reader, so the caller has to
  // pass that on.
  bool take(uint64_t size, Bytes* out) {
    if (!ok_ || size > left_) return fail();
    *out = Bytes(p_, size);
    p_ += size;
    left_ -= size;
    return true;
  }
  bool skip(uint64_t size) {
    Bytes ignored(nullptr, 0);
    return take(size, &ignored);
  }
  bool expect(uint64_t id) {
    uint64_t got = 0;
    return number(&got) && (got == id || fail());
  }
  // Returns false so that it can end a condition, as in `got == id || fail()`. Clearing left_
  // makes the callers' own checks against left() fail as well.
  bool fail() {
    ok_ = false;
    left_ = 0;
    return false;
  }

 private:
  const unsigned char* p_;
  size_t left_;
  bool ok_ = true;
};

// `n` flags, most significant bit first.
bool readBits(Bytes& in, uint64_t n, std::vector<bool>* out) {
  // Checked before the vector is sized, so the input's length bounds the memory: 10 flags need 2
  // bytes, and the 6 spare bits are ignored.
  if (n > in.left() * 8) return in.fail();
  out->assign(n, false);
  uint8_t b = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (i % 8 == 0 && !in.byte(&b)) return false;
    (*out)[i] = (b & (0x80 >> (i % 8))) != 0;
  }
  return true;
}

// "All defined", or the flags of those defined.
bool readDefined(Bytes& in, uint64_t n, std::vector<bool>* out) {
  uint8_t all = 0;
  if (!in.byte(&all)) return false;
  // Zero means a bit field follows; any other value means all are defined and no bits are stored.
  if (all == 0) return readBits(in, n, out);
  if (n > in.left() * 8 + 8) return in.fail();  // even "all" needs data for each of them
  out->assign(n, true);
  return true;
}

// Checksums of `n` streams, some possibly absent: kept in `out` when given.
bool readDigests(Bytes& in, uint64_t n, std::vector<std::optional<uint32_t>>* out = nullptr) {
  std::vector<bool> defined;
  if (!readDefined(in, n, &defined)) return false;
  if (out) out->assign(n, std::nullopt);
  // The flags come first, then checksums for the defined streams only. With flags 1, 0, 1 there
  // are 8 bytes to read, not 12. The values are read even without `out`, to move past them.
  for (uint64_t i = 0; i < n; ++i) {
    if (!defined[i]) continue;
    uint32_t crc = 0;
    if (!in.u32(&crc)) return false;
    if (out) (*out)[i] = crc;
  }
  return true;
}

// The stream counts stay at 1 unless the coder's flags say that explicit counts follow.
struct Coder {
  std::string id;
  std::string properties;
  uint64_t inStreams = 1;
  uint64_t outStreams = 1;
};

// A folder (a block of coders): its coders, how they are bound, and the
// size of each coder output; the one output not bound to another coder is
// the block's content.
struct Folder {
  std::vector<Coder> coders;
  // The outputs that feed another coder, numbered across all coders of the folder. The inputs they
  // feed are checked but not kept, as only the output left over matters here.
  std::vector<uint64_t> boundOutputs;
  uint64_t outStreams = 0;
  // Inputs that no other coder feeds, and which therefore come from the archive's packed streams.
  uint64_t packedStreams = 0;
  std::vector<uint64_t> unpackSizes;
  std::optional<uint32_t> crc;
  bool encrypted = false;

  // Needs unpackSizes filled for every output, as readUnpackInfo does. With two outputs and output
  // 0 bound, the result is unpackSizes[1]. readFolder stores one bound output fewer than there are
  // outputs, so at least one index is free.
  std::optional<uint64_t> contentSize() const {
    for (uint64_t i = 0; i < outStreams; ++i) {
      if (std::find(boundOutputs.begin(), boundOutputs.end(), i) == boundOutputs.end()) return unpackSizes[i];
    }
    return std::nullopt;
  }
};

bool isAes(const std::string& id) { return id == std::string("\x06\xF1\x07\x01", 4); }

bool readFolder(Bytes& in, Folder* folder) {
  uint64_t coders = 0;
  if (!in.number(&coders) || coders == 0 || coders > kMaxCoders) return in.fail();
  uint64_t in_total = 0;
  for (uint64_t c = 0; c < coders; ++c) {
    // The low four bits give the length of the id, 0x10 announces stream counts and 0x20
    // properties. So 0x23 is a 3-byte id with properties and the default of one input and one
    // output.
    uint8_t flags = 0;
    if (!in.byte(&flags) || (flags & 0xC0) != 0) return in.fail();  // alternative methods: never written
    Coder coder;
    Bytes id(nullptr, 0);
    if (!in.take(flags & 0x0F, &id)) return false;
    coder.id.assign(reinterpret_cast<const char*>(id.here()), id.left());
    if (flags & 0x10) {
      if (!in.number(&coder.inStreams) || !in.number(&coder.outStreams)) return false;
      if (coder.inStreams > kMaxCoderStreams || coder.outStreams > kMaxCoderStreams) return in.fail();
    }
    if (flags & 0x20) {
      uint64_t size = 0;
      Bytes properties(nullptr, 0);
      if (!in.number(&size) || !in.take(size, &properties)) return false;
      coder.properties.assign(reinterpret_cast<const char*>(properties.here()), properties.left());
    }
    folder->encrypted = folder->encrypted || isAes(coder.id);
    in_total += coder.inStreams;
    folder->outStreams += coder.outStreams;
    folder->coders.push_back(std::move(coder));
  }
  if (folder->outStreams == 0) return in.fail();
  // Each output but one is bound to an input. Two simple coders in a chain have 2 inputs and 2
  // outputs, hence 1 pair and 2 - 1 = 1 packed stream.
  uint64_t pairs = folder->outStreams - 1;
  if (pairs > in_total) return in.fail();
  for (uint64_t i = 0; i < pairs; ++i) {
    uint64_t input = 0, output = 0;
    if (!in.number(&input) || !in.number(&output)) return false;
    if (input >= in_total || output >= folder->outStreams) return in.fail();
    folder->boundOutputs.push_back(output);
  }
  uint64_t packed = in_total - pairs;
  // A folder that takes nothing from the archive has no source of data.
  if (packed == 0) return in.fail();
  folder->packedStreams = packed;
  // A single packed stream has no index stored. With more, the indexes are range-checked and read
  // past, since a listing needs only their number.
  if (packed > 1) {
    for (uint64_t i = 0; i < packed; ++i) {
      uint64_t index = 0;
      if (!in.number(&index) || index >= in_total) return in.fail();
    }
  }
  return true;
}

// Describes either the packed header or the archive's files. packSizes is one flat list that the
// folders consume in order; streamSizes and streamFolders run in parallel and are filled together
// by readSubStreams.
struct StreamsInfo {
  uint64_t packPos = 0;
  std::vector<uint64_t> packSizes;
  std::vector<Folder> folders;
  // Per stream of content (a file's data): its size and its folder.
  std::vector<uint64_t> streamSizes;
  // Indexes into `folders`. Equal neighbours share a folder, which is how listFiles finds the
  // first file of a block.
  std::vector<size_t> streamFolders;
};

bool readPackInfo(Bytes& in, StreamsInfo* info) {
  uint64_t n = 0;
  // count() holds `n` to the bytes left before the vector is resized to it.
  if (!in.number(&info->packPos) || !in.count(&n) || !in.expect(kSize)) return false;
  info->packSizes.resize(n);
  for (uint64_t& size : info->packSizes) {
    if (!in.number(&size)) return false;
  }
  for (;;) {
    uint64_t id = 0;
    if (!in.number(&id)) return false;
    if (id == kEnd) return true;
    // The packed streams' checksums are only read past; nothing here compares them.
    if (id != kCrc || !readDigests(in, n)) return in.fail();
  }
}

bool readUnpackInfo(Bytes& in, StreamsInfo* info) {
  uint64_t n = 0;
  uint8_t external = 0;
  // A nonzero `external` byte means the definitions are stored elsewhere, which this reader does
  // not follow.
  if (!in.expect(kFolder) || !in.count(&n) || !in.byte(&external) || external != 0) return in.fail();
  info->folders.resize(n);
  for (Folder& folder : info->folders) {
    if (!readFolder(in, &folder)) return false;
  }
  if (!in.expect(kCodersUnpackSize)) return false;
  // The sizes follow the definitions of all folders, so this needs a second pass, once each
  // folder's outStreams is known.
  for (Folder& folder : info->folders) {
    // Each size takes at least one byte, so this bounds the resize below.
    if (folder.outStreams > in.left()) return in.fail();
    folder.unpackSizes.resize(folder.outStreams);
    for (uint64_t& size : folder.unpackSizes) {
      if (!in.number(&size)) return false;
    }
  }
  for (;;) {
    uint64_t id = 0;
    if (!in.number(&id)) return false;
    if (id == kEnd) return true;
    std::vector<std::optional<uint32_t>> crcs;
    if (id != kCrc || !readDigests(in, n, &crcs)) return in.fail();
    for (size_t i = 0; i < n; ++i) info->folders[i].crc = crcs[i];
  }
}

// Splits each folder's content into the files' streams: one each unless
// SubStreamsInfo (when `present`, read up to its end) says otherwise.
bool readSubStreams(Bytes& in, StreamsInfo* info, bool present) {
  // Stays at one stream per folder when the section or its counts are absent.
  std::vector<uint64_t> per_folder(info->folders.size(), 1);
  uint64_t id = kEnd;
  if (present) {
    if (!in.number(&id)) return false;
    if (id == kNumUnpackStream) {
      uint64_t total = 0;
      for (uint64_t& n : per_folder) {
        if (!in.count(&n)) return false;
        total += n;
        // Every stream is some file's.
        if (total > uint64_t(kMaxOwnEntries)) return in.fail();
      }
      if (!in.number(&id)) return false;
    }
  }
  // Remembered now because `id` is overwritten once the sizes have been read.
  bool sizes = id == kSize;
  for (size_t f = 0; f < info->folders.size(); ++f) {
    std::optional<uint64_t> content = info->folders[f].contentSize();
    if (!content) return in.fail();
    uint64_t n = per_folder[f];
    if (n == 0) continue;
    // Without sizes there is no way to divide the content among several streams.
    if (n > 1 && !sizes) return in.fail();
    uint64_t sum = 0;
    // The last size is not stored but derived: content of 100 in 3 streams with stored sizes 30
    // and 50 leaves 20. Comparing each size with what remains keeps the subtraction from wrapping.
    for (uint64_t i = 0; i + 1 < n; ++i) {
      uint64_t size = 0;
      if (!in.number(&size) || size > *content - sum) return in.fail();
      sum += size;
      info->streamSizes.push_back(size);
      info->streamFolders.push_back(f);
    }
    info->streamSizes.push_back(*content - sum);
    info->streamFolders.push_back(f);
  }
  if (sizes && !in.number(&id)) return false;
  while (id != kEnd) {
    if (id != kCrc) return in.fail();
    uint64_t unknown = 0;
    // A folder with a single stream and its own checksum has none stored again here. If one folder
    // is like that and another holds 3 streams, 3 digests follow.
    for (size_t f = 0; f < info->folders.size(); ++f) {
      if (per_folder[f] != 1 || !info->folders[f].crc) unknown += per_folder[f];
    }
    if (!readDigests(in, unknown) || !in.number(&id)) return false;
  }
  return true;
}

// PackInfo, UnpackInfo and SubStreamsInfo, each optional, then the end.
bool readStreamsInfo(Bytes& in, StreamsInfo* info) {
  uint64_t id = 0;
  if (!in.number(&id)) return false;
  if (id == kPackInfo) {
    if (!readPackInfo(in, info) || !in.number(&id)) return false;
  }
  if (id == kUnpackInfo) {
    if (!readUnpackInfo(in, info) || !in.number(&id)) return false;
  }
  // readSubStreams runs even when the section is absent, because it also builds the default of one
  // stream per folder. Only a section that was present has consumed `id`, so only then is the next
  // one read.
  bool substreams = id == kSubStreamsInfo;
  if (!readSubStreams(in, info, substreams)) return false;
  if (substreams && !in.number(&id)) return false;
  return id == kEnd || in.fail();
}

// The folders use exactly the packed streams there are, and those lie
// between the signature header and `end` (where the header starts).
bool packedStreamsFit(const StreamsInfo& info, uint64_t end) {
  uint64_t wanted = 0;
  for (const Folder& folder : info.folders) wanted += folder.packedStreams;
  if (wanted != info.packSizes.size() || info.packPos > end) return false;
  // Taking each size off the remaining room, instead of adding them up, avoids overflow on large
  // stored values. Both packPos and `end` count from the end of the signature header.
  uint64_t room = end - info.packPos;
  for (uint64_t size : info.packSizes) {
    if (size > room) return false;
    room -= size;
  }
  return true;
}

// Names as UTF-16LE, each ending in a zero, turned into UTF-8; a lone
// surrogate fails.
bool readNames(Bytes in, uint64_t n, std::vector<std::string>* out) {
  uint8_t external = 0;
  // A name takes at least the two bytes of its terminator, so `n` can be checked against half the
  // bytes before memory is reserved.
  if (!in.byte(&external) || external != 0 || in.left() % 2 != 0 || n > in.left() / 2) return false;
  out->clear();
  out->reserve(n);
  std::string name;
  const unsigned char* p = in.here();
  const unsigned char* end = p + in.left();
  while (p < end) {
    uint32_t unit = uint32_t(p[0]) | uint32_t(p[1]) << 8;
    p += 2;
    if (unit == 0) {
      // More terminators than files. Too few are caught by the final return.
      if (out->size() == n) return false;
      out->push_back(std::move(name));
      name.clear();
      continue;
    }
    uint32_t code = unit;
    // A high surrogate needs a low one right after it. D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (p == end) return false;
      uint32_t low = uint32_t(p[0]) | uint32_t(p[1]) << 8;
      if (low < 0xDC00 || low > 0xDFFF) return false;
      p += 2;
      code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
    // UTF-8 takes one to four bytes depending on the code point: 0xE9 falls in the two-byte range
    // and becomes C3 A9.
    if (code < 0x80) {
      name += char(code);
    } else if (code < 0x800) {
      name += char(0xC0 | (code >> 6));
      name += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      name += char(0xE0 | (code >> 12));
      name += char(0x80 | ((code >> 6) & 0x3F));
      name += char(0x80 | (code & 0x3F));
    } else {
      name += char(0xF0 | (code >> 18));
      name += char(0x80 | ((code >> 12) & 0x3F));
      name += char(0x80 | ((code >> 6) & 0x3F));
      name += char(0x80 | (code & 0x3F));
    }
  }
  // Text after the last terminator leaves `name` non-empty and fails.
  return name.empty() && out->size() == n;
}

bool readAttributes(Bytes in, uint64_t n, std::vector<std::optional<uint32_t>>* out) {
  std::vector<bool> defined;
  uint8_t external = 0;
  // The layout is the defined flags, the external byte, then values for the defined files only.
  // readTimes expects the same order.
  if (!readDefined(in, n, &defined) || !in.byte(&external) || external != 0) return false;
  out->assign(n, std::nullopt);
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t value = 0;
    if (defined[i] && !in.u32(&value)) return false;
    if (defined[i]) (*out)[i] = value;
  }
  return true;
}

// Windows file times (100 ns steps since 1601) as seconds since 1970,
// rounded down as the engine's listing prints them.
bool readTimes(Bytes in, uint64_t n, std::vector<int64_t>* out) {
  constexpr uint64_t kTicks = 10000000;
  constexpr int64_t kEpochSeconds = 11644473600;  // 1601 to 1970
  std::vector<bool> defined;
  uint8_t external = 0;
  if (!readDefined(in, n, &defined) || !in.byte(&external) || external != 0) return false;
  out->assign(n, -1);
  for (uint64_t i = 0; i < n; ++i) {
    if (!defined[i]) continue;
    // The low half is stored first. A value of 116444736015000000 divides to 11644473601 seconds
    // and so becomes 1, its half second dropped. The division comes before the signed subtraction,
    // so times before 1970 come out negative.
    uint32_t low = 0, high = 0;
    if (!in.u32(&low) || !in.u32(&high)) return false;
    (*out)[i] = int64_t(((uint64_t(high) << 32) | low) / kTicks) - kEpochSeconds;
  }
  return true;
}

// The per-file properties the listing needs.
struct FilesInfo {
  uint64_t count = 0;
  // One flag per file, true for an entry without data. Left empty when the property is absent,
  // which listFiles takes as data for every file.
  std::vector<bool> emptyStream;
  // One flag per entry without data, not per file: true for an empty file, false for a folder.
  std::vector<bool> emptyFile;
  std::vector<std::string> names;
  std::vector<std::optional<uint32_t>> attributes;
  std::vector<int64_t> modified;  // -1 where not stored; empty when none are
  // Set once names were read. listFiles requires it when there are files, as it indexes `names`
  // for each of them.
  bool named = false;
};

bool readFilesInfo(Bytes& in, FilesInfo* files) {
  // count() comes first and limits the value to the bytes left, so the cast cannot turn it
  // negative.
  if (!in.count(&files->count) || int64_t(files->count) > kMaxOwnEntries) return in.fail();
  uint64_t empty_streams = 0;
  bool seen[256] = {};
  for (;;) {
    uint64_t type = 0, size = 0;
    if (!in.number(&type)) return false;
    if (type == kEnd) return true;
    Bytes data(nullptr, 0);
    // Each property gets a span of its own, so `in` already stands at the next property whatever
    // the code below reads or skips. The span's failures do not reach `in`, hence the explicit
    // in.fail() calls.
    if (!in.number(&size) || !in.take(size, &data)) return false;
    // Padding may come more than once; what is read here may not.
    bool read_here = type == kEmptyStream || type == kEmptyFile || type == kAnti || type == kName ||
                     type == kWinAttributes || type == kMTime;
    if (read_here) {
      // Only the types named above reach this index, and all of them are below 256.
      if (seen[type]) return in.fail();
      seen[type] = true;
    }
    switch (type) {
      case kEmptyStream:
        if (!readBits(data, files->count, &files->emptyStream)) return in.fail();
        empty_streams = std::count(files->emptyStream.begin(), files->emptyStream.end(), true);
        break;
      case kEmptyFile:
        // The number of flags is the number of entries without data, so kEmptyStream has to come
        // first. For five files with empty-stream flags 0, 1, 0, 1, 0 there are 2 flags here.
        if (!seen[kEmptyStream] || !readBits(data, empty_streams, &files->emptyFile)) return in.fail();
        break;
      case kAnti: {
        std::vector<bool> anti;
        if (!seen[kEmptyStream] || !readBits(data, empty_streams, &anti)) return in.fail();
        // One anti item is enough to give up the whole listing.
        if (std::find(anti.begin(), anti.end(), true) != anti.end()) return in.fail();
        break;
      }
      case kName:
        if (!readNames(data, files->count, &files->names)) return in.fail();
        files->named = true;
        break;
      case kWinAttributes:
        if (!readAttributes(data, files->count, &files->attributes)) return in.fail();
        break;
      case kMTime:
        if (!readTimes(data, files->count, &files->modified)) return in.fail();
        break;
      default:
        break;  // other times, start positions, padding: nothing shown
    }
  }
}

// A folder or a regular file, as the attributes also say: no link, device,
// reparse point or kind that disagrees.
bool plainKind(std::optional<uint32_t> attributes, bool folder) {
  if (!attributes) return true;
  uint32_t a = *attributes;
  if ((a & kReparsePointAttribute) || bool(a & kDirectoryAttribute) != folder) return false;
  uint32_t mode = a >> 16;
  // Without the marker the high 16 bits mean nothing known here, so they have to be zero.
  if (!(a & kUnixExtension)) return mode == 0;
  // Example: 0x81A48020 has the marker and mode 0x81A4, whose type 0x8000 is a regular file. A
  // symbolic link's 0xA000 matches neither kind; a type of 0 is accepted for both.
  uint32_t type = mode & 0xF000;
  return type == 0 || type == (folder ? 0x4000u : 0x8000u);
}

// Decodes a header packed as one stream with LZMA, LZMA2 or none.
std::optional<std::string> unpackHeader(const Context& ctx, const File& file, uint64_t file_size,
                                        const StreamsInfo& info) {
  if (info.folders.size() != 1 || info.packSizes.size() != 1) return std::nullopt;
  const Folder& folder = info.folders[0];
  // One coder with one input and one output also ensures that unpackSizes[0] exists and is the
  // content's size.
  if (folder.coders.size() != 1 || folder.coders[0].inStreams != 1 || folder.coders[0].outStreams != 1) {
    return std::nullopt;
  }
  const Coder& coder = folder.coders[0];
  uint64_t packed = info.packSizes[0];
  uint64_t size = folder.unpackSizes[0];
  uint64_t room = file_size - kSignatureHeaderSize;
  // Real headers pack a few times over, not thousands: beyond that the
  // engine may decode it.
  uint64_t plausible = std::max<uint64_t>(1 << 20, packed * 1024);
  // The offset is checked before it is subtracted, so neither comparison wraps. On plausibility,
  // 100 packed bytes may claim up to the 1 MiB floor, and 4096 may claim 4 MiB.
  if (info.packPos > room || packed > room - info.packPos || packed > kMaxOwnHeaderBytes ||
      size > kMaxOwnHeaderBytes || size > plausible || size == 0) {
    return std::nullopt;
  }
  std::string in(packed, '\0');
  if (!file.readExactlyAt(in.data(), packed, kSignatureHeaderSize + info.packPos).ok()) return std::nullopt;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());

  std::string out;
  // Stored without compression, so both sizes have to agree. Moving `in` away is fine in this
  // branch, as only the decoder uses next_in.
  if (coder.id == std::string(1, '\0')) {
    if (packed != size) return std::nullopt;
    out = std::move(in);
  } else {
    // The second element is the terminator that liblzma expects at the end of a filter chain.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (coder.id == std::string("\x21", 1)) {
      filters[0].id = LZMA_FILTER_LZMA2;
    } else if (coder.id != std::string("\x03\x01\x01", 3)) {
      return std::nullopt;
    }
    if (lzma_properties_decode(&filters[0], nullptr, reinterpret_cast<const uint8_t*>(coder.properties.data()),
                               coder.properties.size()) != LZMA_OK) {
      return std::nullopt;
    }
    // No reference reaches further back than the output's start, so a
    // dictionary as large as the output does: a hostile one asks no more.
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // A stated dictionary of 64 MiB for a 10000-byte header shrinks to 10000 bytes; the lower
    // limit is liblzma's minimum.
    options->dict_size = std::max<uint32_t>(LZMA_DICT_SIZE_MIN, uint32_t(std::min<uint64_t>(options->dict_size, size)));
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_raw_decoder(&stream, filters);
    // lzma_properties_decode was given no allocator, so the options come from malloc. They are
    // released here whether or not the decoder started.
    free(filters[0].options);
    if (ret != LZMA_OK) return std::nullopt;
    // Grown as it fills: memory follows what the input really yields.
    out.resize(std::min<uint64_t>(size, std::max<uint64_t>(packed * 4, 1 << 20)));
    stream.next_in = next_in;
    stream.avail_in = in.size();
    stream.next_out = reinterpret_cast<uint8_t*>(out.data());
    stream.avail_out = out.size();
    while (stream.total_out < size) {
      if (ctx.done()) break;
      if (stream.avail_out == 0) {
        // resize may move the buffer, so next_out is set again from the new start plus the bytes
        // already written. A 3 MiB header packed into 100 KiB grows from 1 MiB to 2 and then 3.
        size_t done = out.size();
        out.resize(std::min<uint64_t>(size, done * 2));
        stream.next_out = reinterpret_cast<uint8_t*>(out.data()) + done;
        stream.avail_out = out.size() - done;
      }
      size_t before_out = stream.avail_out;
      size_t before_in = stream.avail_in;
      ret = lzma_code(&stream, LZMA_FINISH);
      if (ret != LZMA_OK && ret != LZMA_STREAM_END) break;
      // A call that neither reads nor writes would repeat for ever on truncated input, so it ends
      // the loop as the end of the stream does.
      if (ret == LZMA_STREAM_END || (stream.avail_out == before_out && stream.avail_in == before_in)) break;
    }
    // Judged by the bytes produced, not by the return code: the loop stops as soon as `size` bytes
    // are out, which can be before the decoder reports an end.
    bool complete = stream.total_out == size;
    lzma_end(&stream);
    if (!complete || ctx.done()) return std::nullopt;
  }
  if (folder.crc && crc32Of(reinterpret_cast<const unsigned char*>(out.data()), out.size()) != *folder.crc) {
    return std::nullopt;
  }
  return out;
}

// The packed bytes of each folder: its packed streams, which follow one
// another in the folders' order.
std::vector<uint64_t> folderPackedSizes(const StreamsInfo& streams) {
  std::vector<uint64_t> out;
  out.reserve(streams.folders.size());
  // Runs on across the folders. Packed sizes 10, 20, 30 for folders of 1 and 2 streams give 10 and
  // 50.
  size_t next = 0;
  for (const Folder& folder : streams.folders) {
    uint64_t sum = 0;
    for (uint64_t k = 0; k < folder.packedStreams && next < streams.packSizes.size(); ++k) sum += streams.packSizes[next++];
    out.push_back(sum);
  }
  return out;
}

std::optional<Listing> listFiles(const Context& ctx, const std::string& path, const StreamsInfo& streams,
                                 FilesInfo& files, const HeaderEntryFn& each) {
  // The engine lists a backslash in a 7Z name as it is stored, and its
  // checks read it as a separator: so do these.
  ListingBuilder builder("7z", path, true, each);
  // Without this the loop would index an empty `names`.
  if (files.count > 0 && !files.named) return std::nullopt;
  // As the engine's listing gives packed sizes: a block's on its first
  // file, none on the block's other files, 0 on entries without data.
  const std::vector<uint64_t> packed = each ? folderPackedSizes(streams) : std::vector<uint64_t>();
  // Two cursors run beside the file index: `stream` over entries with data and `empty` over those
  // without. Each file advances exactly one, which matches the per-stream and per-empty-entry
  // lists to the files.
  size_t stream = 0;
  size_t empty = 0;
  for (uint64_t i = 0; i < files.count; ++i) {
    if (i % 4096 == 0 && ctx.done()) return std::nullopt;
    bool has_stream = files.emptyStream.empty() || !files.emptyStream[i];
    HeaderEntry entry;
    if (has_stream) {
      if (stream >= streams.streamSizes.size()) return std::nullopt;
      const size_t folder = streams.streamFolders[stream];
      entry.size = streams.streamSizes[stream];
      entry.encrypted = streams.folders[folder].encrypted;
      // `packed` is filled only when there is a callback, so `each` has to be tested before the
      // index is used.
      if (each && (stream == 0 || streams.streamFolders[stream - 1] != folder)) entry.packed = packed[folder];
      ++stream;
    } else {
      entry.folder = files.emptyFile.empty() || !files.emptyFile[empty];
      entry.packed = 0;
      ++empty;
    }
    if (!plainKind(files.attributes.empty() ? std::nullopt : files.attributes[i], entry.folder)) return std::nullopt;
    if (!files.modified.empty()) entry.modified = files.modified[i];
    entry.name = std::move(files.names[i]);
    if (!builder.add(std::move(entry))) return std::nullopt;
  }
  // Streams left over belong to no file, so the counts disagree and no listing is given.
  if (stream != streams.streamSizes.size()) return std::nullopt;
  return builder.take();
}

// The header proper: archive properties, the streams, the files.
std::optional<Listing> readHeader(const Context& ctx, const std::string& path, Bytes in, uint64_t packed_end,
                                  const HeaderEntryFn& each) {
  StreamsInfo streams;
  FilesInfo files;
  uint64_t id = 0;
  // The sections are optional but their order is fixed: each block below that consumes a section
  // reads the next identifier for the one after it.
  if (!in.expect(kHeader) || !in.number(&id)) return std::nullopt;
  if (id == kArchiveProperties) {
    for (;;) {
      uint64_t type = 0, size = 0;
      if (!in.number(&type)) return std::nullopt;
      if (type == kEnd) break;
      if (!in.number(&size) || !in.skip(size)) return std::nullopt;
    }
    if (!in.number(&id)) return std::nullopt;
  }
  if (id == kAdditionalStreamsInfo) return std::nullopt;
  if (id == kMainStreamsInfo) {
    // The streams are checked against the file's layout before listFiles relies on their sizes and
    // folder counts.
    if (!readStreamsInfo(in, &streams) || !packedStreamsFit(streams, packed_end) || !in.number(&id)) {
      return std::nullopt;
    }
  }
  if (id == kFilesInfo) {
    if (!readFilesInfo(in, &files) || !in.number(&id)) return std::nullopt;
  }
  if (id != kEnd) return std::nullopt;
  return listFiles(ctx, path, streams, files, each);
}

}  // namespace

// Checks the fixed 32 bytes, loads the header they point to, unpacks it if it is packed, and has
// readHeader turn it into a listing. std::nullopt stands for cancellation, a read error and any
// form not handled here alike; an archive without a header gives an empty listing instead.
std::optional<Listing> readSevenZipHeaders(const Context& ctx, const std::string& path, const HeaderEntryFn& each) {
  if (ctx.done()) return std::nullopt;
  Result<File> opened = File::openRead(path);
  if (!opened.ok()) return std::nullopt;
  const File& file = opened.value();
  Result<uint64_t> file_size = file.size();
  unsigned char start[kSignatureHeaderSize];
  if (!file_size.ok() || file_size.value() < kSignatureHeaderSize ||
      !file.readExactlyAt(start, sizeof start, 0).ok()) {
    return std::nullopt;
  }
  if (std::memcmp(start, kSignature, sizeof kSignature) != 0 || start[6] != 0) return std::nullopt;
  // The checksum at byte 8 covers bytes 12 to 31, which hold the header's offset, size and
  // checksum, so it is tested before those are used.
  if (crc32Of(start + 12, 20) != le32(start + 8)) return std::nullopt;
  uint64_t offset = le64(start + 12);
  uint64_t size = le64(start + 20);
  uint32_t crc = le32(start + 28);
  uint64_t room = file_size.value() - kSignatureHeaderSize;
  if (size == 0) {
    // No header at all: the archive holds nothing.
    if (offset != 0 || crc != 0) return std::nullopt;
    return ListingBuilder("7z", path).take();
  }
  // In a 1000-byte file the room is 968, so an offset of 900 allows a header of at most 68 bytes.
  // Testing the offset first keeps the subtraction from wrapping.
  if (offset > room || size > room - offset || size > kMaxOwnHeaderBytes) return std::nullopt;
  std::string header(size, '\0');
  if (!file.readExactlyAt(header.data(), size, kSignatureHeaderSize + offset).ok()) return std::nullopt;
  auto bytes = [](const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); };
  if (crc32Of(bytes(header), header.size()) != crc) return std::nullopt;

  // Index 0 exists because a size of zero has already returned.
  if (static_cast<unsigned char>(header[0]) == kEncodedHeader) {
    Bytes in(bytes(header) + 1, header.size() - 1);
    StreamsInfo packed;
    // Here `offset` is the end of the room for packed streams: the packed header must lie before
    // the header that describes it.
    if (!readStreamsInfo(in, &packed) || !packedStreamsFit(packed, offset)) return std::nullopt;
    std::optional<std::string> unpacked = unpackHeader(ctx, file, file_size.value(), packed);
    if (!unpacked) return std::nullopt;
    // `in` points into the old text and must not be used after this. Only one layer is unpacked:
    // readHeader expects kHeader first and so rejects a result that is itself an encoded header.
    header = std::move(*unpacked);
  }
  // The span is made only now, over whichever text `header` ended up with. `offset` still refers
  // to the header in the file, so it bounds the files' packed streams in both cases.
  return readHeader(ctx, path, Bytes(bytes(header), header.size()), offset, each);
}

}  // namespace tovrix
