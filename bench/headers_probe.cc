// Reads the headers of a 7Z or RAR 5 archive with the archive layer's own
// readers, for bench/headers.py: one read per run by default (the process
// as a user would start it), or --repeat N reads in one process with the
// median time. Prints the count and total, or "engine" when the reader
// leaves the archive to the engine's listing; --rows prints every row kept.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "archive/rar5_headers.h"
#include "archive/sevenzip_headers.h"

namespace {

std::optional<tovrix::Listing> readHeaders(const std::string& path) {
  static const tovrix::Context ctx = tovrix::Context::background();
  if (std::optional<tovrix::Listing> listing = tovrix::readSevenZipHeaders(ctx, path)) return listing;
  return tovrix::readRar5Headers(ctx, path);
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 0;
  bool rows = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--rows") == 0) {
      rows = true;
    } else {
      path = argv[i];
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: tovrix_headers_probe [--repeat N] [--rows] ARCHIVE\n");
    return 2;
  }
  std::optional<tovrix::Listing> listing = readHeaders(path);
  if (!listing) {
    std::printf("engine\n");
    return 0;
  }
  std::printf("%s count=%lld total=%llu encrypted=%d longestName=%zu longestPath=%zu\n", listing->kind.c_str(),
              static_cast<long long>(listing->count), static_cast<unsigned long long>(listing->total),
              listing->encrypted ? 1 : 0, listing->longestName, listing->longestPath);
  if (rows) {
    for (const tovrix::Entry& e : listing->rows) {
      std::printf("%s\t%llu\t%d\n", e.name.c_str(), static_cast<unsigned long long>(e.size), e.locked ? 1 : 0);
    }
  }
  if (repeat > 0) {
    std::vector<double> times;
    for (int i = 0; i < repeat; ++i) {
      auto start = std::chrono::steady_clock::now();
      if (!readHeaders(path)) return 1;
      times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("median_us=%.1f\n", times[times.size() / 2]);
  }
  return 0;
}
