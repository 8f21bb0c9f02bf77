// The check of ZIP archives that hold links: the input is the archive, read
// by linkedZIP without an output folder (verification only), with and
// without decoded names for what it stores. An archive that passes and
// expands to little is then extracted into the scratch folder, and nothing
// may appear outside the output folder.
#include "archive/zip_extract.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/paths.h"
#include "support.h"
#include "sys/file.h"

using tovrix::fuzz::expect;

namespace {

constexpr uint64_t kLargestExtraction = uint64_t(1) << 20;

void extractSmall(const tovrix::Context& ctx, const std::string& path) {
  const std::string out = tovrix::joinPath(tovrix::fuzz::scratch(), "out");
  expect(tovrix::makeFolder(out, 0700).ok(), "the output folder is made");
  tovrix::Listing listing;
  tovrix::Status s = tovrix::linkedZIP(ctx, path, out, nullptr, &listing);
  (void)s;
  auto entries = tovrix::listFolder(tovrix::fuzz::scratch());
  expect(entries.ok() && entries->size() == 2, "extraction writes only inside its folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovrix::fuzz::clearScratch();
  const std::string path = tovrix::fuzz::writeScratch("input.zip", tovrix::fuzz::text(data, size));
  const tovrix::Context ctx = tovrix::Context::background();
  int last = -1;
  tovrix::PercentFn progress = [&last](int p) {
    expect(p >= 0 && p <= 99, "progress stays within 0 to 99");
    last = p;
  };

  tovrix::Listing listing;
  tovrix::Status s = tovrix::linkedZIP(ctx, path, "", progress, &listing);
  const bool verified = s.ok();
  expect(int64_t(listing.rows.size()) <= tovrix::kMaxRows, "at most kMaxRows rows");
  expect(int64_t(listing.rows.size()) <= listing.count, "every row is counted");

  // The same archive with its first names read as decoded ones.
  std::vector<tovrix::DecodedName> decoded;
  for (size_t i = 0; i < listing.rows.size() && i < 4; ++i) {
    decoded.push_back({listing.rows[i].name, "decoded/" + std::to_string(i)});
  }
  if (!decoded.empty()) {
    tovrix::Listing again;
    s = tovrix::linkedZIP(ctx, path, "", nullptr, &again, decoded);
    (void)s;
  }
  if (verified && listing.total <= kLargestExtraction) extractSmall(ctx, path);
  return 0;
}
