/*
 * Turns a flat run of archive entries into a tree held in parallel arrays: an entry's number is
 * its place in both entries_ and parents_, index_ leads from a normalised path to that number, and
 * number 0 is the root. add() and ensureFolder() grow the three together; finish() then derives
 * children_ from parents_, so children() and expand() may only be called after it. Lookups
 * normalise their path as add() does and so meet the same keys. Results are pointers into
 * entries_, which a later add() may move. Of the const methods only children() writes, to its kept
 * order, under a mutex.
 */
#include "engine/catalogue.h"

#include <algorithm>
#include <unordered_set>

#include "base/messages.h"

namespace tovrix {

namespace {

// One UTF-8 sequence at `i`: its code point, or nothing for a byte that
// begins no valid sequence; `length` receives the bytes it takes.
std::optional<char32_t> decodeAt(std::string_view text, size_t i, size_t* length) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3,
  // 11110xxx is 4. A stray continuation byte or 0xFF gives 0. On failure `length` stays 1, so the
  // caller moves on by a single byte.
  size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  *length = 1;
  if (n == 0 || i + n > text.size()) return std::nullopt;
  // The shift drops the length bits: "É" is C3 89, so 0xC3 & 0x1F is 3, and the next byte makes it
  // (3 << 6) | 9 = 0xC9.
  char32_t code = n == 1 ? lead : lead & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  *length = n;
  return code;
}

// The reverse of decodeAt: the shortest form that holds `code`, six bits to each continuation
// byte.
void encode(char32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(char(code));
  } else if (code < 0x800) {
    out->push_back(char(0xC0 | (code >> 6)));
    out->push_back(char(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(char(0xE0 | (code >> 12)));
    out->push_back(char(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(char(0x80 | (code & 0x3F)));
  } else {
    out->push_back(char(0xF0 | (code >> 18)));
    out->push_back(char(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(char(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(char(0x80 | (code & 0x3F)));
  }
}

char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  // 0xD7 is the multiplication sign amid the letters; adding 32 would turn it into the division
  // sign.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;                 // Latin-1
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149) {  // Latin Extended-A
    // Upper and lower case are neighbours here, but which of the two is even changes within the
    // block: 0x100 goes to 0x101, while 0x141 (Ł) is odd and goes to 0x142.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
  // This row lies 80 below its small letters, not 32: Ё is 0x401 and ё is 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

// The match is exact, so "Size" gives nothing.
std::optional<SortKey> parseSortKey(std::string_view text) {
  if (text == "name") return SortKey::kName;
  if (text == "size") return SortKey::kSize;
  if (text == "packed") return SortKey::kPacked;
  if (text == "modified") return SortKey::kModified;
  return std::nullopt;
}

std::string foldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t length = 1;
    std::optional<char32_t> code = decodeAt(text, i, &length);
    if (!code) {
      // Copies just the offending byte and tries again at the next one, so one bad byte doesn't
      // hide the letters after it.
      out.push_back(text[i]);
    } else if (*code < 0x80) {
      out.push_back(char(lower(*code)));
    } else {
      encode(lower(*code), &out);
    }
    i += length;
  }
  return out;
}

// The view points into `entry.path` and lives no longer than that string.
std::string_view entryName(const CatalogueEntry& entry) {
  size_t slash = entry.path.rfind('/');
  return slash == std::string::npos ? std::string_view(entry.path) : std::string_view(entry.path).substr(slash + 1);
}

std::string_view entryFolder(const CatalogueEntry& entry) {
  size_t slash = entry.path.rfind('/');
  return slash == std::string::npos ? std::string_view() : std::string_view(entry.path).substr(0, slash);
}

// The root takes number 0 before anything else, with itself as parent; size() and the loops that
// start at 1 rely on this.
Catalogue::Catalogue() {
  CatalogueEntry root;
  root.type = EntryType::kFolder;
  root.listed = false;
  entries_.push_back(std::move(root));
  parents_.push_back(0);
  index_.emplace("", 0);
}

// Where a path lies once "./" and then "/" in front and "/" at the end are
// taken away ("." is the root).
std::pair<size_t, size_t> Catalogue::normalRange(std::string_view path) {
  size_t front = 0;
  while (path.substr(front).starts_with("./")) front += 2;
  while (path.substr(front).starts_with('/')) front += 1;
  size_t back = path.size();
  while (back > front && path[back - 1] == '/') --back;
  // A lone "." becomes the empty range, the root's key. Otherwise "./src/lib/" gives {2, 9}, which
  // is "src/lib".
  if (back - front == 1 && path[front] == '.') back = front;
  return {front, back};
}

std::string Catalogue::normalise(std::string_view path) {
  auto [front, back] = normalRange(path);
  return std::string(path.substr(front, back - front));
}

uint32_t Catalogue::ensureFolder(std::string_view path) {
  // Entries of one folder mostly come one after the other.
  if (last_folder_ != 0 && entries_[last_folder_].path == path) return last_folder_;
  // Walks up to the first folder already known, then makes the ones below
  // it, outermost first; no recursion, whatever the depth.
  std::vector<std::string_view> missing;
  std::string_view at = path;
  uint32_t known = 0;
  while (!at.empty()) {
    auto it = index_.find(std::string(at));
    if (it != index_.end()) {
      known = it->second;
      // Something lies inside this entry, so it must be a folder even if the archive listed it as
      // a file; children() would refuse it otherwise.
      if (entries_[known].type != EntryType::kFolder) entries_[known].type = EntryType::kFolder;
      break;
    }
    missing.push_back(at);
    size_t slash = at.rfind('/');
    at = slash == std::string_view::npos ? std::string_view() : at.substr(0, slash);
  }
  // `missing` runs from the innermost folder outwards, so it is read backwards to have each
  // parent's number ready. For "src/lib" in an empty catalogue, "src" becomes 1 under the root,
  // then "src/lib" becomes 2 under 1.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    CatalogueEntry folder;
    folder.path = std::string(*it);
    folder.type = EntryType::kFolder;
    folder.listed = false;
    const uint32_t parent = known;
    known = uint32_t(entries_.size());
    index_.emplace(folder.path, known);
    name_bytes_ += folder.path.size();
    entries_.push_back(std::move(folder));
    parents_.push_back(parent);
  }
  last_folder_ = known;
  return known;
}

void Catalogue::reserve(size_t entries) {
  // One more for the root; the cap keeps a huge announced count from reserving more than could be
  // kept.
  entries = std::min(entries, kCatalogueEntries) + 1;
  entries_.reserve(entries);
  parents_.reserve(entries);
  index_.reserve(entries);
}

void Catalogue::add(CatalogueEntry entry) {
  // Counted before any return, so the root, repeats and refused entries are included.
  ++seen_;
  if (auto [front, back] = normalRange(entry.path); front != 0 || back != entry.path.size()) {
    entry.path = entry.path.substr(front, back - front);
  }
  if (entry.path.empty()) return;  // the archive's own root
  entry.listed = true;
  // Claims the key with a placeholder 0, which saves a second lookup; each way out below must fill
  // it or erase it.
  auto [it, fresh] = index_.try_emplace(entry.path, 0);
  if (!fresh) {
    CatalogueEntry& kept = entries_[it->second];
    // "docs/" and "docs" are one folder; a folder made up earlier takes the
    // description the archive gives it now.
    const bool folder = kept.type == EntryType::kFolder || entry.type == EntryType::kFolder;
    // The new description is passed over in one case only: a listed folder met again as something
    // else. The kind stays a folder once either side says so, since entries may already lie inside
    // it.
    if (!kept.listed || !folder || entry.type == EntryType::kFolder) {
      std::string path = std::move(kept.path);
      kept = std::move(entry);
      kept.path = std::move(path);
    }
    kept.listed = true;
    if (folder) kept.type = EntryType::kFolder;
    return;
  }
  // entries_ also holds the root, so `>` leaves room for kCatalogueEntries besides it.
  if (entries_.size() > kCatalogueEntries || name_bytes_ + entry.path.size() > kCatalogueNameBytes) {
    // Left behind, the placeholder would lead to the root: isFolder() would call the refused path
    // a folder, and a repeat of it would overwrite the root.
    index_.erase(it);
    complete_ = false;
    return;
  }
  // The slot stays where it is while the folders on the way are added.
  uint32_t& slot = it->second;
  size_t slash = entry.path.rfind('/');
  // Adding folders may rehash index_, which invalidates `it` but not a reference to its value.
  const uint32_t parent = slash == std::string::npos ? 0 : ensureFolder(std::string_view(entry.path).substr(0, slash));
  name_bytes_ += entry.path.size();
  // The number is taken only now because ensureFolder() may have appended folders: with
  // "src/lib/x.c" first, the folders get 1 and 2 and the file 3.
  slot = uint32_t(entries_.size());
  entries_.push_back(std::move(entry));
  parents_.push_back(parent);
}

void Catalogue::finish() {
  // Entries may have moved since an order was kept.
  if (sorted_) {
    std::lock_guard<std::mutex> hold(sorted_->mu);
    sorted_->folder = UINT32_MAX;
    sorted_->order.clear();
  }
  children_.assign(entries_.size(), {});
  // Starts at 1, or the root would become its own child.
  for (uint32_t i = 1; i < entries_.size(); ++i) children_[parents_[i]].push_back(i);
}

// The root gives null here, though isFolder() accepts it.
const CatalogueEntry* Catalogue::find(std::string_view path) const {
  auto it = index_.find(normalise(path));
  return it == index_.end() || it->second == 0 ? nullptr : &entries_[it->second];
}

bool Catalogue::isFolder(std::string_view path) const {
  auto it = index_.find(normalise(path));
  return it != index_.end() && entries_[it->second].type == EntryType::kFolder;
}

Result<std::vector<const CatalogueEntry*>> Catalogue::children(std::string_view path, SortKey key,
                                                               bool descending) const {
  auto it = index_.find(normalise(path));
  if (it == index_.end() || entries_[it->second].type != EntryType::kFolder) {
    return Error::user(msg::kNoSuchEntry + normalise(path));
  }
  const uint32_t folder = it->second;
  if (sorted_) {
    std::lock_guard<std::mutex> hold(sorted_->mu);
    // All three must match; the copy is made while the lock is held, as another thread may replace
    // the order.
    if (sorted_->folder == folder && sorted_->key == key && sorted_->descending == descending) {
      return sorted_->order;
    }
  }
  std::vector<const CatalogueEntry*> out;
  out.reserve(children_[folder].size());
  for (uint32_t child : children_[folder]) out.push_back(&entries_[child]);
  // Names are folded once, not at every comparison.
  std::vector<std::pair<std::string, const CatalogueEntry*>> keyed;
  keyed.reserve(out.size());
  for (const CatalogueEntry* entry : out) keyed.emplace_back(foldCase(entryName(*entry)), entry);
  auto value = [key](const CatalogueEntry* e) -> int64_t {
    switch (key) {
      case SortKey::kSize: return int64_t(std::min<uint64_t>(e->size, INT64_MAX));
      // Without a packed size the value is -1, below a real 0. The clamps keep sizes past
      // INT64_MAX from turning negative.
      case SortKey::kPacked: return e->packed ? int64_t(std::min<uint64_t>(*e->packed, INT64_MAX)) : -1;
      case SortKey::kModified: return e->modified;
      case SortKey::kName: break;
    }
    // For kName all values are equal, which leaves the decision to the names below.
    return 0;
  };
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    const bool fa = a.second->type == EntryType::kFolder;
    const bool fb = b.second->type == EntryType::kFolder;
    if (fa != fb) return fa;  // folders first, in either direction
    int64_t va = value(a.second), vb = value(b.second);
    if (va != vb) return descending ? va > vb : va < vb;
    if (int order = a.first.compare(b.first); order != 0) {
      // Only a sort by name reverses the names; with other keys, equal values stay in ascending
      // name order in both directions.
      return descending && key == SortKey::kName ? order > 0 : order < 0;
    }
    // "Photos" and "photos" fold alike; the path settles it, so the order is the same on each call
    // although std::sort isn't stable.
    return a.second->path < b.second->path;
  });
  for (size_t i = 0; i < keyed.size(); ++i) out[i] = keyed[i].second;
  if (sorted_) {
    std::lock_guard<std::mutex> hold(sorted_->mu);
    sorted_->folder = folder;
    sorted_->key = key;
    sorted_->descending = descending;
    sorted_->order = out;
  }
  return out;
}

std::vector<const CatalogueEntry*> Catalogue::search(std::string_view query, size_t limit, int64_t* found) const {
  std::vector<const CatalogueEntry*> out;
  *found = 0;
  const std::string folded = foldCase(query);
  if (folded.empty()) return out;
  for (size_t i = 1; i < entries_.size(); ++i) {
    if (foldCase(entryName(entries_[i])).find(folded) == std::string::npos) continue;
    ++*found;
    // The limit keeps the first matches in the order they were added, and only those are sorted by
    // path; counting goes on past it.
    if (out.size() < limit) out.push_back(&entries_[i]);
  }
  std::sort(out.begin(), out.end(), [](const CatalogueEntry* a, const CatalogueEntry* b) { return a->path < b->path; });
  return out;
}

Result<std::vector<const CatalogueEntry*>> Catalogue::expand(const std::vector<std::string>& paths) const {
  // 0 is left out, 1 lies on the way to a choice, 2 is chosen together with its contents.
  std::vector<char> chosen(entries_.size(), 0);
  std::vector<uint32_t> stack;
  for (const std::string& path : paths) {
    auto it = index_.find(normalise(path));
    if (it == index_.end() || it->second == 0) return Error::user(msg::kNoSuchEntry + path);
    stack.push_back(it->second);
    // The folders on its way.
    std::string_view folder = entryFolder(entries_[it->second]);
    while (!folder.empty()) {
      auto up = index_.find(std::string(folder));
      // A mark here means an earlier path has already marked the folders above.
      if (up == index_.end() || chosen[up->second]) break;
      chosen[up->second] = 1;
      size_t slash = folder.rfind('/');
      folder = slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash);
    }
  }
  // Everything inside the chosen folders, without recursion.
  while (!stack.empty()) {
    uint32_t at = stack.back();
    stack.pop_back();
    // Tests for 2 and not for any mark: with "a/b" and "a" both chosen, "a" already has 1 but must
    // still be opened.
    if (chosen[at] == 2) continue;
    chosen[at] = 2;
    for (uint32_t child : children_[at]) stack.push_back(child);
  }
  std::vector<const CatalogueEntry*> out;
  for (size_t i = 1; i < entries_.size(); ++i) {
    if (chosen[i]) out.push_back(&entries_[i]);
  }
  // A folder's path is a prefix of the paths inside it, so it comes before its contents.
  std::sort(out.begin(), out.end(), [](const CatalogueEntry* a, const CatalogueEntry* b) { return a->path < b->path; });
  return out;
}

}  // namespace tovrix
