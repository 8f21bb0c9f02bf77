// The LZIP reader: opens the input as an LZIP file and reads all it
// decodes (up to 16 MiB), then asks for the verdict.
#include "archive/lzip.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support.h"

namespace {

constexpr uint64_t kMostOutput = uint64_t(16) << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = tovrix::fuzz::writeScratch("input.lz", tovrix::fuzz::text(data, size));
  auto file = tovrix::File::openRead(path);
  tovrix::fuzz::expect(file.ok(), "the input file opens");
  auto stream = tovrix::openLzip(*file);
  if (!stream.ok()) return 0;

  static std::vector<char> buffer(size_t(1) << 16);
  uint64_t written = 0;
  bool failed = false;
  bool ended = false;
  while (written < kMostOutput) {
    auto n = stream->reader->read(buffer.data(), buffer.size());
    if (!n.ok()) {
      failed = true;
      break;
    }
    if (*n == 0) {
      ended = true;
      break;
    }
    tovrix::fuzz::expect(*n <= buffer.size(), "a read stays within its buffer");
    written += *n;
  }
  bool verified = stream->verify(written);
  if (ended || failed) tovrix::fuzz::expect(!(verified && failed), "a failed read is never verified");
  return 0;
}
