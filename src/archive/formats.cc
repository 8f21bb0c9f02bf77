// Format names, output titles and single-stream detection.
#include "base/messages.h"
#include "archive/formats.h"

#include <array>

#include "archive/decoders.h"
#include "sys/file.h"
#include "base/paths.h"
#include "base/patterns.h"

namespace tovrix {

namespace {

constexpr const char* kCompoundTarPrefix = "TAR + ";

constexpr std::array<std::string_view, 29> kZipBased = {
    "AAB",  "AAR",  "APK",  "CBZ",  "EAR",  "IPA",  "JAR",  "ODP",  "ODS",  "ODT",
    "WAR",  "WHL",  "XPI",  "APKM", "APKS", "APPX", "DOCM", "DOCX", "EPUB", "MSIX",
    "PPTM", "PPTX", "XAPK", "XLSM", "XLSX", "ZIPX", "NUPKG", "APPXBUNDLE", "MSIXBUNDLE"};

constexpr std::array<std::string_view, 10> kSingleStreamKinds = {
    "Z", "BR", "XZ", "LZ4", "LZMA", "ZSTD", "GZIP", "LZIP", "BZIP2", "LZMA86"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  for (auto item : set) {
    if (item == value) return true;
  }
  return false;
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  for (auto item : set) {
    if (item == value) return true;
  }
  return false;
}

bool startsWithBytes(const std::string& header, std::string_view magic) {
  return header.size() >= magic.size() && header.compare(0, magic.size(), magic) == 0;
}

}  // namespace

bool isSingleStreamKind(std::string_view kind) { return contains(kSingleStreamKinds, toUpper(kind)); }

std::string displayFormat(std::string_view kind, std::string_view path) {
  std::string f = toUpper(kind);
  std::string_view ext = extensionOf(path);
  // The extension comes with its dot, which is cut here. An empty one is passed on unchanged,
  // since substr(1) on an empty view throws std::out_of_range.
  std::string e = toUpper(ext.empty() ? ext : ext.substr(1));
  if (e == "EXE" && oneOf(f, {"ZIP", "7Z", "RAR", "RAR5", "NSIS"})) return msg::kSelfExtracting + f;
  if (f == "COMPOUND" && oneOf(e, {"MSI", "MSP"})) return e;
  if (f == "WIM" && oneOf(e, {"SWM", "ESD"})) return e;
  if (f == "XAR" && oneOf(e, {"PKG", "XIP"})) return e;
  if (f == "ZIP" && contains(kZipBased, e)) return e + " · ZIP";
  // The kind must be a single-stream one too: for a.tar.gz, gzip gives TAR + GZIP, but tar gives
  // plain TAR.
  if (RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), patterns::compoundTar()) &&
      contains(kSingleStreamKinds, f)) {
    return kCompoundTarPrefix + f;
  }
  return f;
}

std::string outputTitle(std::string_view name) {
  re2::StringPiece input(name.data(), name.size());
  re2::StringPiece match;
  // The compound pattern goes first so that data.tar.gz gives data. The match points into name's
  // own buffer, so the pointer difference below is the offset where the ending starts, 4 in this
  // case.
  if (RE2::PartialMatch(input, patterns::compoundTar(), &match) ||
      RE2::PartialMatch(input, patterns::title(), &match)) {
    return std::string(name.substr(0, size_t(match.data() - name.data())));
  }
  return std::string(name);
}

std::string headerOf(const std::string& path) {
  auto file = File::openRead(path);
  if (!file.ok()) return {};
  std::string header(512, '\0');
  auto got = file->readAt(header.data(), header.size(), 0);
  // Cut to the bytes really read, or to none on failure. The zero padding would otherwise count as
  // content and could complete a signature that ends in a zero byte, as the XZ one does.
  header.resize(got.ok() ? *got : 0);
  return header;
}

namespace {

// Skippable frames: a magic of 0x184D2A50 to 0x184D2A5F, a 32-bit length
// and that many bytes. LZ4 and Zstandard share them, so only the frame
// after them tells the two apart.
bool skippableMagic(const unsigned char* p) {
  return (p[0] & 0xF0) == 0x50 && p[1] == 0x2A && p[2] == 0x4D && p[3] == 0x18;
}

// The offset past the skippable frames that `path` begins with.
uint64_t pastSkippableFrames(const std::string& path, const std::string& header) {
  if (header.size() < 8 || !skippableMagic(reinterpret_cast<const unsigned char*>(header.data()))) return 0;
  auto file = File::openRead(path);
  if (!file.ok()) return 0;
  uint64_t at = 0;
  unsigned char frame[8];
  // A bound on the walk: skippable frames are a few bytes of metadata.
  for (int frames = 0; frames < 64; ++frames) {
    auto got = file->readAt(frame, sizeof frame, at);
    // Also ends the walk when fewer than eight bytes remain. The offset may lie past the end of
    // the file if a length says so, which is why streamFormat() checks its own read.
    if (!got.ok() || *got != sizeof frame || !skippableMagic(frame)) return at;
    uint64_t length = 0;
    // The length is little-endian, so it is built from the top byte down: 02 00 00 00 gives 2, and
    // a first frame moves the offset from 0 to 8 + 2 = 10.
    for (int i = 3; i >= 0; --i) length = length << 8 | frame[4 + i];
    at += sizeof frame + length;
  }
  return at;
}

// The blocks of the XZ file at `path` by its index; 0 when it has none
// that can be read.
uint64_t xzBlocks(const std::string& path) {
  auto file = File::openRead(path);
  if (!file.ok()) return 0;
  auto index = readXzIndex(*file);
  return index.ok() ? index->blocks : 0;
}

}  // namespace

std::optional<uint64_t> streamSize(const std::string& path, StreamKind kind) {
  if (kind != StreamKind::kXz) return std::nullopt;
  auto file = File::openRead(path);
  if (!file.ok()) return std::nullopt;
  auto index = readXzIndex(*file);
  if (!index.ok()) return std::nullopt;
  return index->size;
}

StreamKind streamFormat(const std::string& path) {
  std::string header = headerOf(path);
  // Only four bytes replace the header, so after skippable frames just the LZ4 signatures can
  // still match; the LZIP and XZ ones are longer. If four bytes cannot be read there, the header
  // stays and matches no signature.
  if (uint64_t skipped = pastSkippableFrames(path, header); skipped > 0) {
    std::string magic(4, '\0');
    auto file = File::openRead(path);
    auto got = file.ok() ? file->readAt(magic.data(), magic.size(), skipped) : Result<size_t>(size_t(0));
    if (got.ok() && *got == magic.size()) header = magic;
  }
  if (startsWithBytes(header, "\x04\x22\x4D\x18")) return StreamKind::kLz4;
  if (startsWithBytes(header, "\x02\x21\x4C\x18")) return StreamKind::kLz4;
  if (startsWithBytes(header, std::string_view("LZIP\x01", 5))) return StreamKind::kLzip;
  // The literal is split because \xFD7 would be read as one hex escape, and the length 6 keeps the
  // closing zero byte. The index is read only once the signature fits; an unreadable one counts as
  // 0 blocks.
  if (startsWithBytes(header, std::string_view("\xFD" "7zXZ\0", 6)) && xzBlocks(path) > 1) return StreamKind::kXz;
  // An empty header passes this test, so a .br path that cannot be opened is still reported as
  // Brotli.
  if (equalsIgnoreCase(extensionOf(path), ".br") && !startsWithBytes(header, "PK")) return StreamKind::kBrotli;
  return StreamKind::kNone;
}

const char* streamKindName(StreamKind kind) {
  switch (kind) {
    case StreamKind::kBrotli: return "BR";
    case StreamKind::kLz4: return "LZ4";
    case StreamKind::kLzip: return "LZIP";
    case StreamKind::kXz: return "XZ";
    case StreamKind::kNone: break;
  }
  return "";
}

std::optional<StreamKind> parseStreamKind(std::string_view name) {
  // kNone is left out because its name is the empty string, so an empty input would otherwise
  // parse as a kind.
  for (StreamKind kind : {StreamKind::kBrotli, StreamKind::kLz4, StreamKind::kLzip, StreamKind::kXz}) {
    if (name == streamKindName(kind)) return kind;
  }
  return std::nullopt;
}

std::string streamName(std::string_view path) {
  std::string name(baseName(path));
  std::string_view ext = extensionOf(name);
  if (!ext.empty()) {
    name.resize(name.size() - ext.size());
  } else {
    name += ".out";
  }
  // Stripping can leave nothing usable: .br leaves an empty name, and ".. .br" leaves dots and a
  // space, which trim() removes. Both get the default name.
  if (isLocalPath(name) && name.find('/') == std::string::npos && !trim(name, ". ").empty()) return name;
  return msg::kDefaultName;
}

}  // namespace tovrix
