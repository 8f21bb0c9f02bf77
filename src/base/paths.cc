/*
 * Treats names and "/"-separated paths purely as text and does not touch the file system. The
 * functions that walk a path go through eachComponent, which hands over empty pieces too, so each
 * visitor decides what to skip, count or reject; unsafeEntryPath keeps a loop of its own because
 * its separators vary. isCleanLocalPath combines the UTF-8, local-path and clean-up checks. Most
 * results of type string_view point into the argument, whose text must therefore outlive them.
 */
#include "base/paths.h"

#include <string>
#include <vector>

namespace tovrix {

namespace {
// Only the 26 ASCII letters change, whatever the locale, so the bytes of multi-byte UTF-8
// characters pass through both helpers untouched.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Calls `visit` with each component of a "/"-separated path, empty ones
// included, without allocating.
template <typename Visit>
bool eachComponent(std::string_view path, Visit visit) {
  size_t pos = 0;
  // The test is <= so that a trailing "/" still yields its empty last component: "a/" gives "a",
  // then pos is 2, equal to the size, and gives "". The last piece leaves pos at size + 1, which
  // ends the loop.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (!visit(path.substr(pos, end - pos))) return false;
    pos = end + 1;
  }
  return true;
}
}  // namespace

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

std::string toUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upperAscii(c);
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool endsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  // The size test comes first, since the subtraction would wrap around for a suffix longer than
  // the text.
  return text.size() >= suffix.size() && equalsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view trim(std::string_view text, std::string_view chars) {
  size_t start = text.find_first_not_of(chars);
  // Empty text, or text made of `chars` alone, ends here; past this point find_last_not_of is sure
  // to find something.
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(chars);
  return text.substr(start, end - start + 1);
}

bool isReservedName(std::string_view component) {
  if constexpr (!kWindowsNameRules) return false;
  return component.find(':') != std::string_view::npos || isWindowsDeviceName(component);
}

bool isWindowsDeviceName(std::string_view component) {
  // The device is named by the part before the first dot, trailing spaces ignored.
  std::string_view stem = component.substr(0, component.find('.'));
  stem = trim(stem, " ");
  // Besides ruling out other names, this keeps the copy below within upper[4].
  if (stem.size() != 3 && stem.size() != 4) return false;
  char upper[4];
  for (size_t i = 0; i < stem.size(); ++i) upper[i] = upperAscii(stem[i]);
  std::string_view name(upper, stem.size());
  if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL") return true;
  // The length and digit tests leave "COM10" and "COM0" as ordinary names.
  return name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) && name[3] >= '1' &&
         name[3] <= '9';
}

bool isLocalPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  int depth = 0;
  return eachComponent(path, [&](std::string_view part) {
    // Checked at every step, not just at the end: "a/../../b" goes 1, 0, -1 and is refused, though
    // its final depth would be 0.
    if (part == "..") return --depth >= 0;
    if (part.empty() || part == ".") return true;
    ++depth;
    return !isReservedName(part);
  });
}

std::string_view extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A separator after the last dot means the dot belongs to a folder, as in "dir.exe/file".
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return name.substr(dot);
}

// Trailing slashes go first, so "/a/b/" gives "b". The loop leaves at least one character, and "/"
// alone gives an empty name.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view dirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string cleanPath(std::string_view path) {
  bool absolute = isAbsolutePath(path);
  std::vector<std::string_view> parts;
  eachComponent(path, [&](std::string_view part) {
    if (part == "..") {
      // A ".." cancels the component before it unless that is itself a kept "..". With nothing to
      // cancel it stays in a relative path ("a/../.." gives "..") and vanishes at the root
      // ("/../x" gives "/x").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    return true;
  });
  std::string out;
  if (absolute) out.push_back('/');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out.append(parts[i].data(), parts[i].size());
  }
  if (out.empty()) out.push_back('.');
  return out;
}

bool validUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = text[i];
    size_t len;
    unsigned min;
    unsigned cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return false;
    // Must precede the loop below, which reads len - 1 bytes past i.
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = text[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // `min` is the smallest code point that needs this length, so overlong forms fail: C0 AF
    // decodes to 0x2F, below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool isCleanLocalPath(std::string_view path) {
  // The length is given because the literal holds a NUL, where a plain C string would end.
  if (path.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return false;
  return validUtf8(path) && isLocalPath(path) && cleanPath(path) == path;
}

bool unsafeEntryPath(std::string_view path, std::string_view separators) {
  // A leading "\" is refused even when `separators` holds only "/".
  if (path.empty() || path.front() == '/' || path.front() == '\\') return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of(separators, start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == ".." || (!part.empty() && part != "." && isReservedName(part))) return true;
    start = end + 1;
  }
  return false;
}

std::vector<std::string> pathComponents(std::string_view path) {
  std::vector<std::string> parts;
  eachComponent(path, [&](std::string_view part) {
    if (!part.empty() && part != ".") parts.emplace_back(part);
    return true;
  });
  return parts;
}

}  // namespace tovrix
