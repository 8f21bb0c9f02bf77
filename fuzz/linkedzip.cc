// The check of ZIP archives that hold links: the input is the archive, read
// by linkedZIP without an output folder (verification only), with and
// without decoded names for what it stores.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/linkedzip.h"
#include "base/context.h"
#include "support.h"

using tovrix::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = tovrix::fuzz::writeScratch("input.zip", tovrix::fuzz::text(data, size));
  const tovrix::Context ctx = tovrix::Context::background();
  int last = -1;
  tovrix::PercentFn progress = [&last](int p) {
    expect(p >= 0 && p <= 99, "progress stays within 0 to 99");
    last = p;
  };

  tovrix::Listing listing;
  tovrix::Status s = tovrix::linkedZIP(ctx, path, "", progress, &listing);
  (void)s;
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
  return 0;
}
