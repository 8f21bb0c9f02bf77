// The technical listing parser: the first safety gate of every extraction.
#include <charconv>

#include "engine.h"
#include "paths.h"

namespace tovrix {

namespace {

constexpr const char* kUnsafePath = "压缩包包含不安全路径";
constexpr const char* kBadSize = "文件大小异常";

// Backslashes count as separators, so "..\x" is judged like "../x". A colon is refused anywhere in
// the path. The added slashes let the search match ".." as a whole component at either end: "a/.."
// is caught, "a..b" is not.
bool unsafePath(std::string_view value) {
  std::string f(value);
  for (char& c : f) {
    if (c == '\\') c = '/';
  }
  if (!isLocalPath(f) || f.find(':') != std::string::npos) return true;
  // Any ".." component is refused, even one that would stay inside.
  return ("/" + f + "/").find("/../") != std::string::npos;
}

// A plain unsigned decimal that fits in 64 bits.
bool parseSize(std::string_view value, uint64_t* out) {
  // A blank size is accepted as 0.
  if (value.empty()) {
    *out = 0;
    return true;
  }
  if (value.front() < '0' || value.front() > '9') return false;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), *out);
  // Both tests are needed: "12x" parses but stops early, and 18446744073709551616 is out of range.
  return ec == std::errc() && end == value.data() + value.size();
}

// Looks at the first letter of each blank-separated word, so "A lrwxrwxrwx" is a link through its
// second word.
bool hasLinkAttribute(std::string_view value) {
  size_t pos = 0;
  while (pos < value.size()) {
    size_t start = value.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    if (value[start] == 'l') return true;
    pos = value.find_first_of(" \t", start);
    if (pos == std::string_view::npos) break;
  }
  return false;
}

}  // namespace

// Fills out while reading, so a failure leaves it partly filled.
Status parseListing(std::string_view text, Listing* out) {
  Entry* current = nullptr;
  Entry overflow;  // the current entry once kMaxRows rows are held
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // Splits at the first separator only: "Path = a = b" keeps "a = b" as its value.
    size_t eq = line.find(" = ");
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 3);

    if (key == "Path") {
      if (unsafePath(value)) return Error::user(kUnsafePath);
      ++out->count;
      if (out->count <= kMaxRows) {
        out->rows.push_back(Entry{std::string(value), 0, false});
        current = &out->rows.back();
      } else {
        overflow = Entry{};
        // Entries past the row limit still need a target, so that their sizes, locks and links are
        // checked and counted.
        current = &overflow;
      }
      continue;
    }
    if (!current) continue;
    if (key == "Size") {
      uint64_t size = 0;
      // Compares against the room left, because adding first could wrap around.
      if (!parseSize(value, &size) || size > UINT64_MAX - out->total) return Error::user(kBadSize);
      current->size = size;
      out->total += size;
    } else if (key == "Encrypted") {
      current->locked = value == "+";
      if (current->locked) out->encrypted = true;
    } else if (key == "Hard Link" || key == "Symbolic Link") {
      // Engine::list recognises this error by isLink() and, for a zip, goes on with linkedZIP.
      if (!value.empty()) return Error::link();
    } else if (key == "Attributes") {
      if (hasLinkAttribute(value)) return Error::link();
    }
  }
  return Status();
}

}  // namespace tovrix
