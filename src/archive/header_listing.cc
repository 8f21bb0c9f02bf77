// The rows of a listing gathered by a header reader.
#include "archive/header_listing.h"

#include <algorithm>

#include "archive/formats.h"
#include "base/paths.h"

namespace tovrix {

namespace {

// C0 and C1 controls and DEL: the engine's printed listing is line-based,
// and what it does with these is not worth guessing.
bool hasControl(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xA0) return true;
  }
  return false;
}

}  // namespace

bool plainEntryName(std::string_view name, std::string_view separators) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (separators.find('\\') == std::string_view::npos && name.find('\\') != std::string_view::npos) return false;
  if (hasControl(name) || !validUtf8(name)) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = std::min(name.find_first_of(separators, start), name.size());
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || isReservedName(part)) return false;
    start = end + 1;
  }
  return true;
}

ListingBuilder::ListingBuilder(std::string_view kind, std::string_view path, bool backslash_separates,
                               HeaderEntryFn each)
    : separators_(backslash_separates ? "/\\" : "/"), each_(std::move(each)) {
  listing_.kind = std::string(kind);
  listing_.format = displayFormat(kind, path);
}

bool ListingBuilder::add(HeaderEntry entry) {
  const std::string& name = entry.name;
  const uint64_t size = entry.size;
  if (!plainEntryName(name, separators_) || size > UINT64_MAX - listing_.total || listing_.count >= kMaxOwnEntries) return false;
  listing_.longestPath = std::max(listing_.longestPath, name.size());
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = std::min(name.find_first_of(separators_, start), name.size());
    listing_.longestName = std::max(listing_.longestName, end - start);
    start = end + 1;
  }
  ++listing_.count;
  listing_.total += size;
  if (entry.encrypted) listing_.encrypted = true;
  if (listing_.count <= kMaxRows) listing_.rows.push_back(Entry{name, size, entry.encrypted});
  if (each_) each_(std::move(entry));
  return true;
}

}  // namespace tovrix
