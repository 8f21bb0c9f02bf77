// The records that listings, extractors, jobs and the page share: one row of
// a listing, a listing, a progress report and the budget of a multi-layer
// extraction. They live apart from the engine driver so that the units below
// it can fill them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tovrix {

// One row of a listing.
struct Entry {
  std::string name;  // the path as the archive stores it
  uint64_t size = 0;
  bool locked = false;  // encrypted
};

inline constexpr int64_t kMaxRows = 3000;

// A ZIP name stored without the UTF-8 flag: its bytes and its UTF-8 form.
struct DecodedName {
  std::string raw;
  std::string decoded;
};

// The single streams decoded in-process, not by the engine.
enum class StreamKind { kNone, kBrotli, kLz4, kLzip, kXz };

// What a source is and holds. Only format, rows and count reach the page.
struct Listing {
  std::string format;   // the name shown to the user
  std::string kind;     // the engine's type of the innermost layer, or the stream kind
  StreamKind stream = StreamKind::kNone;  // a stream decoded in-process
  bool unknown = false;  // no expanded size is known
  std::vector<Entry> rows;  // at most kMaxRows
  int64_t count = 0;
  uint64_t total = 0;
  uint64_t holes = 0;  // bytes of sparse holes within total, which extraction does not write
  bool encrypted = false;
  bool linkedZIP = false;  // a ZIP with links: only the in-process extractor may unpack it
  std::string codePage;    // the code page of the legacy names below, "" when there are none
  std::vector<DecodedName> decoded;  // every legacy name that changes when decoded
  bool linkedTar = false;  // a plain TAR our TAR reader listed: likewise, with the TAR extractor
  size_t longestName = 0;  // bytes of the longest name (path component) the engine listed
  size_t longestPath = 0;  // bytes of the longest path the engine listed
};

// A whole percentage from 0 to 99.
using PercentFn = std::function<void(int)>;

// One progress report of a job.
struct Progress {
  int p = 0;
  double speed = 0;  // bytes per second
};
using ProgressFn = std::function<void(const Progress&)>;

// The budget of one multi-layer extraction, shared by all its layers.
struct Expansion {
  uint64_t remaining = 34359738368ULL;  // 32 GiB
  int64_t entries = 100000;
  int64_t archives = 128;
};

}  // namespace tovrix
