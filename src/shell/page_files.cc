/*
 * Maps a request address to a relative file path, finds that path in an embedded folder and picks
 * a content type from the extension. Addresses are checked for origin, cut at the query or
 * fragment, split at slashes and only then decoded segment by segment. That order stops an escape
 * from adding a separator or hiding a dot segment. Refused addresses give no path at all instead
 * of a corrected one.
 */
#include "shell/page_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tovrix {

namespace {

// The digit's value, or -1 when c is not a hex digit; 'B' is lowered to 'b' and gives 1 + 10 = 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decodes one path segment; none for a malformed escape, an encoded
// slash or backslash, or NUL.
std::optional<std::string> decodeSegment(std::string_view segment) {
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c == '%') {
      // Both digits must lie inside the segment: in "a%2" the escape starts at 1 and 1 + 2 reaches
      // the size 3, so it is refused.
      if (i + 2 >= segment.size()) return std::nullopt;
      int high = hexValue(segment[i + 1]), low = hexValue(segment[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      // Skips the two digits, and the loop's own step passes the percent sign. The decoded
      // character is not decoded again, so "%2541" gives "%41".
      i += 2;
      if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
    } else if (c == '\\') {
      return std::nullopt;
    }
    out += c;
  }
  return out;
}

}  // namespace

bool isPageAddress(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  std::string_view rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::optional<std::string> pageFilePath(std::string_view uri) {
  if (!isPageAddress(uri)) return std::nullopt;
  std::string_view rest = uri.substr(kPageOrigin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest == "/") return std::string("index.html");
  rest.remove_prefix(1);
  std::string path;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    auto decoded = decodeSegment(segment);
    if (!decoded || decoded->empty() || *decoded == "." || *decoded == "..") return std::nullopt;
    if (!path.empty()) path += '/';
    path += *decoded;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return path;
}

std::string_view mimeTypeOf(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "dir.d/file" has no extension.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) {
    return "application/octet-stream";
  }
  std::string extension(path.substr(dot));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [suffix, type] : types) {
    if (extension == suffix) return type;
  }
  return "application/octet-stream";
}

// Compares whole paths, case included. The result points into the folder's own data and is valid
// as long as that is.
const EmbeddedFile* findPageFile(EmbeddedFolder folder, std::string_view path) {
  for (const EmbeddedFile& file : folder) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace tovrix
