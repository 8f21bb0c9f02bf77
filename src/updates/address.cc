#include "updates/address.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/messages.h"
#include "base/paths.h"
#include "updates/network_libraries.h"
#include "updates/updates.h"

namespace tovrix::updates {

namespace {

constexpr std::string_view kManifestName = "latest.json";

// A parsed address; it keeps the library that parsed it, for its parts.
struct UrlFree {
  const CurlApi* curl;
  void operator()(CURLU* url) const { curl->url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

// Parses `text` with any scheme; null when it does not parse.
Url parseUrl(const CurlApi& curl, const std::string& text) {
  Url url(curl.url(), UrlFree{&curl});
  if (!url || curl.url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Url(nullptr, UrlFree{&curl});
  }
  return url;
}

// One part of a parsed address, or nothing when the address has none.
std::optional<std::string> part(const Url& url, CURLUPart which) {
  const CurlApi& curl = *url.get_deleter().curl;
  char* value = nullptr;
  if (curl.url_get(url.get(), which, &value, 0) != CURLUE_OK) return std::nullopt;
  std::string out = value ? value : "";
  curl.free(value);
  return out;
}

bool setPath(const Url& url, const std::string& path) {
  const CurlApi& curl = *url.get_deleter().curl;
  return curl.url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK;
}

// The raw form that a usable address has: a scheme, "//" and an authority
// without user information, and neither a query nor a fragment. The parser
// is lenient about slashes after the scheme, so this is read from the text.
bool plainHierarchical(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return false;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  std::string_view authority = rest.substr(2, rest.find('/', 2) - 2);
  return !authority.empty() && authority.find('@') == std::string_view::npos;
}

std::string hostName(const Url& url) {
  std::string host = part(url, CURLUPART_HOST).value_or("");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

bool loopbackName(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// White space as Unicode counts it, in UTF-8: the ASCII controls and space,
// then NEL, no-break space, ogham space, the spaces U+2000 to U+200A, the
// line and paragraph separators, narrow no-break, medium mathematical and
// ideographic space.
const std::vector<std::string>& whiteSpace() {
  static const std::vector<std::string> kSpaces = [] {
    std::vector<std::string> spaces = {" ",  "\t",       "\n",       "\v",          "\f",
                                       "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80"};
    for (unsigned char c = 0x80; c <= 0x8A; ++c) spaces.push_back(std::string("\xE2\x80") + char(c));
    for (const char* s : {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
      spaces.push_back(s);
    }
    return spaces;
  }();
  return kSpaces;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  bool trimmed = true;
  while (trimmed) {
    trimmed = false;
    for (const std::string& space : whiteSpace()) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

tovrix::Result<std::string> Endpoint(std::string_view text) {
  std::string trimmed(trimSpace(text));
  if (!plainHierarchical(trimmed)) return Error::user(msg::kInvalidAddress);
  TRY_ASSIGN(const CurlApi* curl, curlApi());
  Url url = parseUrl(*curl, trimmed);
  if (!url || hostName(url).empty()) return Error::user(msg::kInvalidAddress);
  for (CURLUPart extra :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    if (part(url, extra)) return Error::user(msg::kInvalidAddress);
  }
  std::string scheme = part(url, CURLUPART_SCHEME).value_or("");
  if (scheme != "https" && !(scheme == "http" && loopbackName(hostName(url)))) return Error::user(msg::kHttpsOnly);

  std::string path = part(url, CURLUPART_PATH).value_or("/");
  if (!path.ends_with("/" + std::string(kManifestName))) {
    if (!setPath(url, cleanPath("/" + path + "/" + std::string(kManifestName)))) {
      return Error::user(msg::kInvalidAddress);
    }
  }
  auto out = part(url, CURLUPART_URL);
  if (!out) return Error::user(msg::kInvalidAddress);
  return *out;
}

tovrix::Result<std::string> siblingAddress(const std::string& manifest, std::string_view file) {
  TRY_ASSIGN(const CurlApi* curl, curlApi());
  Url url = parseUrl(*curl, manifest);
  if (!url) return Error::user(msg::kInvalidAddress);
  std::string path = part(url, CURLUPART_PATH).value_or("/");
  std::string folder = path.substr(0, path.rfind('/') + 1);
  if (!setPath(url, cleanPath("/" + folder + "/" + std::string(file)))) return Error::user(msg::kInvalidAddress);
  auto out = part(url, CURLUPART_URL);
  if (!out) return Error::user(msg::kInvalidAddress);
  return *out;
}

}  // namespace tovrix::updates
