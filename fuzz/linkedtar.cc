// The TAR reader: byte 0 picks how the rest is read (a plain TAR, or one
// inside a gzip stream, with names chosen automatically or as GBK), the
// rest is the file. It is listed without an output folder; one that passes
// and expands to little is then extracted into the scratch folder, and
// nothing may appear outside the output folder.
#include "archive/linkedtar.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/paths.h"
#include "support.h"
#include "sys/file.h"

using tovrix::fuzz::expect;

namespace {

constexpr uint64_t kLargestExtraction = uint64_t(1) << 20;

void extractSmall(const tovrix::Context& ctx, const tovrix::TarSource& source) {
  const std::string out = tovrix::joinPath(tovrix::fuzz::scratch(), "out");
  expect(tovrix::makeFolder(out, 0700).ok(), "the output folder is made");
  tovrix::Listing listing;
  tovrix::Status s = tovrix::linkedTar(ctx, source, out, nullptr, &listing);
  (void)s;
  auto entries = tovrix::listFolder(tovrix::fuzz::scratch());
  expect(entries.ok() && entries->size() == 2, "extraction writes only inside its folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  tovrix::fuzz::clearScratch();
  const bool gzip = data[0] & 1;
  const std::string path =
      tovrix::fuzz::writeScratch(gzip ? "input.tar.gz" : "input.tar", tovrix::fuzz::text(data + 1, size - 1));
  tovrix::TarSource source{path, gzip ? "gzip" : "", (data[0] & 2) ? "GB18030" : ""};
  source.byte_limit = kLargestExtraction * 4;
  const tovrix::Context ctx = tovrix::Context::background();
  tovrix::PercentFn progress = [](int p) { expect(p >= 0 && p <= 99, "progress stays within 0 to 99"); };

  tovrix::Listing listing;
  tovrix::Status s = tovrix::linkedTar(ctx, source, "", progress, &listing);
  expect(int64_t(listing.rows.size()) <= tovrix::kMaxRows, "at most kMaxRows rows");
  expect(int64_t(listing.rows.size()) <= listing.count, "every row is counted");
  expect(listing.holes <= listing.total, "holes lie within the members");
  if (s.ok() && listing.total - listing.holes <= kLargestExtraction) extractSmall(ctx, source);
  return 0;
}
