// The 7Z and RAR 5 header readers on the same bytes. A listing either
// reader gives must hold together as the engine's listing would: rows are
// the first entries counted, their sizes add up to the total, every name is
// plain and measured, and the encrypted flag comes from the rows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "archive/header_listing.h"
#include "archive/rar5_headers.h"
#include "archive/sevenzip_headers.h"
#include "support.h"

namespace {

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
  const std::string path = tovrix::fuzz::writeScratch("archive", tovrix::fuzz::text(data, size));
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
