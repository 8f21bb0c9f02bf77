// What the archive readers that parse headers themselves share: the rows of
// a listing gathered entry by entry, with the rules under which a reader
// gives up and leaves the archive to the engine's own listing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/records.h"

namespace tovrix {

// A header reader's caps: beyond them the engine lists the archive.
inline constexpr uint64_t kMaxOwnHeaderBytes = 64ull << 20;  // one header block as read or decoded
inline constexpr int64_t kMaxOwnEntries = 4000000;

// Gathers a Listing the way the engine's listing fills one: every entry
// counted, the first kMaxRows kept as rows, sizes summed, the longest path
// and component measured. An entry the engine's listing would stop at, or
// whose name it might print differently, is refused (add returns false):
// the caller then gives up, so that the engine's listing, with its own
// sentence, decides about that archive.
class ListingBuilder {
 public:
  ListingBuilder(std::string_view kind, std::string_view path);
  // One entry, its name already UTF-8 with "/" between components.
  bool add(std::string name, uint64_t size, bool locked);
  int64_t count() const { return listing_.count; }
  Listing take() { return std::move(listing_); }

 private:
  Listing listing_;
};

// A name the engine lists exactly as stored and its listing lets pass:
// valid UTF-8 without control characters or backslashes, relative, with
// no empty, "." or ".." component and none this platform reserves.
bool plainEntryName(std::string_view name);

}  // namespace tovrix
