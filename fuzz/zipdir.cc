// The ZIP central-directory reader and the layout check that every ZIP
// passes before it is extracted. An archive the check passes must keep its
// promise: every entry's local header and data lie before the central
// directory, no two entries share a byte, and the compressed sizes fit the
// file.
#include "archive/zipdir.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const tovrix::MemoryBytes bytes(tovrix::fuzz::text(data, size));
  auto directory = tovrix::readZipDirectory(bytes);
  if (!directory.ok()) return 0;
  tovrix::fuzz::expect(directory->directory_start <= size && directory->end <= size,
                       "the central directory lies inside the file");
  if (!tovrix::checkZipLayout(bytes, *directory).ok()) return 0;

  uint64_t packed = 0;
  std::vector<std::pair<uint64_t, uint64_t>> spans;  // [local header, end of data)
  for (const tovrix::ZipRecord& record : directory->entries) {
    const uint64_t header = record.offset + directory->prefix;
    tovrix::fuzz::expect(header < record.data_offset, "the data follows its local header");
    tovrix::fuzz::expect(record.packed <= size && record.data_offset <= size - record.packed,
                         "an entry's data lies inside the file");
    tovrix::fuzz::expect(record.data_offset + record.packed <= directory->directory_start,
                         "an entry's data ends before the central directory");
    packed += record.packed;
    spans.emplace_back(header, record.data_offset + record.packed);
  }
  tovrix::fuzz::expect(packed <= size, "the compressed sizes fit the file");
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    tovrix::fuzz::expect(spans[i - 1].second <= spans[i].first, "no two entries share a byte");
  }
  tovrix::fuzz::expect(tovrix::checkZipBytes(tovrix::fuzz::text(data, size)).ok(),
                       "the in-memory check agrees");
  return 0;
}
