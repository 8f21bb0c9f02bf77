// The whole contents of one archive as a tree of folders, for browsing,
// searching and choosing what to extract.
//
// A Catalogue is built from the entries a listing reader gives, in any
// order: names are taken without "./" in front and "/" at the end, so that
// "docs" and "docs/" are one folder; folders that only appear inside paths
// are made up as folders; an entry listed twice is kept once, with the last
// description. It holds at most kCatalogueEntries entries and
// kCatalogueNameBytes bytes of names; what lies past them is counted but not
// kept, and `complete()` says so. A built Catalogue is read-only: several
// threads may read it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tovrix {

inline constexpr size_t kCatalogueEntries = 1000000;
inline constexpr size_t kCatalogueNameBytes = size_t(256) << 20;

enum class EntryType { kFile, kFolder, kLink };

// One entry as a listing reader describes it.
struct CatalogueEntry {
  std::string path;  // as listed, "/" between folders
  EntryType type = EntryType::kFile;
  uint64_t size = 0;
  std::optional<uint64_t> packed;  // compressed bytes, when the format gives them per entry
  int64_t modified = -1;           // seconds since 1970, -1 when unknown
  bool encrypted = false;
  bool listed = true;  // false for a folder that only appears inside other paths
};

enum class SortKey { kName, kSize, kPacked, kModified };

// "name", "size", "packed" or "modified"; nothing for anything else.
std::optional<SortKey> parseSortKey(std::string_view text);

// `text` lowered for a case-insensitive comparison: ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic letters; everything else (CJK
// included) as it is. Invalid UTF-8 bytes are kept.
std::string foldCase(std::string_view text);

class Catalogue {
 public:
  Catalogue();

  // Room for `entries` entries, when the reader knows how many come.
  void reserve(size_t entries);
  // Adds one entry while building.
  void add(CatalogueEntry entry);
  // Ends the building: the folders' children are indexed.
  void finish();

  // Entries seen, kept or not.
  int64_t seen() const { return seen_; }
  // False when some entries were past the limits and are not kept.
  bool complete() const { return complete_; }
  // Entries kept, made-up folders included; index 0 is the root.
  size_t size() const { return entries_.size() - 1; }

  // The entry at `path` (as listed, a trailing "/" allowed), or null.
  const CatalogueEntry* find(std::string_view path) const;
  // True when `path` names a folder ("" is the root).
  bool isFolder(std::string_view path) const;

  // The children of the folder `path`: folders first, then the rest, each
  // group ordered by `key` (name within equal keys). Fails with the
  // folder's absence when there is no such folder.
  Result<std::vector<const CatalogueEntry*>> children(std::string_view path, SortKey key, bool descending) const;

  // Every entry whose own name (the last part of its path) holds `query`,
  // compared by foldCase, in path order; at most `limit` of them, `found`
  // receives how many there are in all. An empty query finds nothing.
  std::vector<const CatalogueEntry*> search(std::string_view query, size_t limit, int64_t* found) const;

  // What choosing `paths` means: each chosen entry, every entry inside a
  // chosen folder, and the folders on their way, in path order. Fails with
  // the first path that names nothing.
  Result<std::vector<const CatalogueEntry*>> expand(const std::vector<std::string>& paths) const;

 private:
  static std::pair<size_t, size_t> normalRange(std::string_view path);
  static std::string normalise(std::string_view path);
  // The folder at `path`, made (with the folders on its way) when missing.
  uint32_t ensureFolder(std::string_view path);

  std::vector<CatalogueEntry> entries_;  // [0] is the root
  std::vector<uint32_t> parents_;        // per entry, its folder's
  std::unordered_map<std::string, uint32_t> index_;  // path → entry
  std::vector<std::vector<uint32_t>> children_;      // per entry, for folders
  uint32_t last_folder_ = 0;                         // the folder ensureFolder gave last
  // The order children() gave last, kept for the next call on the same
  // folder and order: a large folder is asked for page by page as it is
  // scrolled, and sorting it again each time costs more than the page.
  struct SortedChildren {
    std::mutex mu;
    uint32_t folder = UINT32_MAX;
    SortKey key = SortKey::kName;
    bool descending = false;
    std::vector<const CatalogueEntry*> order;
  };
  std::unique_ptr<SortedChildren> sorted_ = std::make_unique<SortedChildren>();
  int64_t seen_ = 0;
  size_t name_bytes_ = 0;
  bool complete_ = true;
};

// The last part of a path.
std::string_view entryName(const CatalogueEntry& entry);
// The folder a path lies in ("" for the root).
std::string_view entryFolder(const CatalogueEntry& entry);

}  // namespace tovrix
