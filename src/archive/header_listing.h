// What the archive readers that parse headers themselves share: the rows of
// a listing gathered entry by entry, with the rules under which a reader
// gives up and leaves the archive to the engine's own listing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "archive/records.h"

namespace tovrix {

// A header reader's caps: beyond them the engine lists the archive.
inline constexpr uint64_t kMaxOwnHeaderBytes = 64ull << 20;  // one header block as read or decoded
inline constexpr int64_t kMaxOwnEntries = 4000000;

// One entry as a header reader reads it, with what the contents view shows
// beside the listing's row; every field as the engine's technical listing
// gives it for the same entry.
struct HeaderEntry {
  std::string name;  // UTF-8, as listed
  bool folder = false;
  uint64_t size = 0;
  std::optional<uint64_t> packed;  // where the engine's listing gives one for the entry
  int64_t modified = -1;           // seconds since 1970 (UTC), -1 when not stored
  bool encrypted = false;
};

// Receives every entry as the reader reads it. A reader that gives up
// after some entries returns nothing: what it passed on is then no listing
// of the archive, and the receiver drops it.
using HeaderEntryFn = std::function<void(HeaderEntry&&)>;

// Gathers a Listing the way the engine's listing fills one: every entry
// counted, the first kMaxRows kept as rows, sizes summed, the longest path
// and component measured. An entry the engine's listing would stop at, or
// whose name it might print differently, is refused (add returns false):
// the caller then gives up, so that the engine's listing, with its own
// sentence, decides about that archive.
class ListingBuilder {
 public:
  // `backslash_separates`: a backslash in a name is taken for a separator,
  // as the engine's listing checks and measures it, rather than refused.
  // `each` (may be empty) receives every entry added.
  ListingBuilder(std::string_view kind, std::string_view path, bool backslash_separates = false,
                 HeaderEntryFn each = nullptr);
  // One entry, its name already UTF-8 with "/" between components.
  bool add(HeaderEntry entry);
  int64_t count() const { return listing_.count; }
  Listing take() { return std::move(listing_); }

 private:
  Listing listing_;
  std::string_view separators_;
  HeaderEntryFn each_;
};

// A name the engine lists exactly as stored and its listing lets pass:
// valid UTF-8 without control characters, relative, with no empty, "." or
// ".." component and none this platform reserves; components are split at
// each of `separators`, and a backslash that is none of them is refused.
bool plainEntryName(std::string_view name, std::string_view separators = "/");

}  // namespace tovrix
