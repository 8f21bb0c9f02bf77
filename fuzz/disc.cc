// Disc images: recognition and, for an image that needs it, conversion into
// an ISO image in the scratch folder (the CSO index and its blocks, or the
// stored sectors of a raw image).
//
// Input: byte 0 picks the file's extension; byte 1 where the data goes, 0
// for the file's start or one of the places where a volume descriptor is
// looked for (so that small inputs reach every layout); byte 2 adds up to
// 255 sectors of zeros after the data; the rest is the data.
#include "archive/disc.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/paths.h"
#include "support.h"
#include "sys/file.h"

namespace {

using tovrix::fuzz::expect;

constexpr const char* kExtensions[] = {".cso", ".bin", ".img", ".nrg", ".mdf", ".iso", ".cue", ".mds"};
// Where the descriptor sits for each pregap (0, 150) and stored-sector
// layout, as the recognition looks for it.
constexpr int64_t kSectors[] = {2048, 2352, 2352, 2448, 2448, 2336};
constexpr int64_t kSkips[] = {0, 16, 24, 16, 24, 8};
constexpr int64_t kLargestConversion = int64_t(64) << 20;

int64_t placement(uint8_t choice) {
  if (choice == 0 || choice > 12) return 0;
  int probe = (choice - 1) % 6;
  int64_t pregap = (choice - 1) / 6 == 0 ? 0 : 150;
  return kSectors[probe] * (pregap + 16) + kSkips[probe];
}

std::string writeImage(const std::string& name, int64_t at, std::string_view bytes, int64_t padding) {
  std::string path = tovrix::joinPath(tovrix::fuzz::scratch(), name);
  auto out = tovrix::File::createNew(path);
  expect(out.ok(), "the image is created");
  tovrix::Status s = out->writeAllAt(bytes.data(), bytes.size(), uint64_t(at));
  if (s.ok()) s = out->truncate(uint64_t(at) + bytes.size() + uint64_t(padding));
  if (s.ok()) s = out->close();
  expect(s.ok(), "the image is written");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string ext = kExtensions[data[0] & 7];
  const int64_t at = placement(data[1]);
  const int64_t padding = int64_t(data[2]) * 2048;
  tovrix::fuzz::clearScratch();
  std::string path = writeImage("image" + ext, at, tovrix::fuzz::text(data + 3, size - 3), padding);
  // A descriptor's data file beside it.
  if (ext == ".cue") writeImage("image.bin", at, tovrix::fuzz::text(data + 3, size - 3), padding);
  if (ext == ".mds") writeImage("image.MDF", at, tovrix::fuzz::text(data + 3, size - 3), padding);

  (void)tovrix::discSource(path);
  auto layout = tovrix::disc(path);
  if (!layout.ok() || layout->kind.empty()) return 0;
  expect(layout->size >= 0 && layout->size % 2048 == 0, "the ISO size is whole sectors");
  if (layout->size > kLargestConversion) return 0;

  const std::string out = tovrix::joinPath(tovrix::fuzz::scratch(), "out");
  expect(tovrix::makeFolder(out, 0700).ok(), "the output folder is made");
  auto converted = tovrix::DiscLayout(*layout).convert(tovrix::Context::background(), out);
  if (converted.ok()) {
    auto info = tovrix::fileInfo(*converted, false);
    expect(info.ok() && int64_t(info->size) == layout->size, "a converted image has the size announced");
  }
  return 0;
}
