#include "updates/network_libraries.h"

#include <cstdio>

#include "base/messages.h"
#include "sys/module.h"

namespace tovrix::updates {

namespace {

// The user's sentence for a missing library or function: `what` names it.
Error missing(const std::string& what) {
  char text[512];
  std::snprintf(text, sizeof text, msg::kUpdateLibraryMissing, msg::quoted(what, 200).c_str());
  return Error::user(text);
}

// The library's table, or the update sentence naming what is missing.
template <typename Api, typename BindAll>
tovrix::Result<const Api*> load(const std::string& soname, BindAll bindAll) {
  auto loaded = loadLibraryTable<Api>(soname, bindAll);
  if (!loaded.ok()) return missing(loaded.error().text());
  return loaded;
}

}  // namespace

tovrix::Result<const CurlApi*> loadCurl(const std::string& soname) {
  return load<CurlApi>(soname, TOVRIX_LIBRARY_BINDINGS(TOVRIX_CURL_FUNCTIONS));
}

tovrix::Result<const CryptoApi*> loadCrypto(const std::string& soname) {
  return load<CryptoApi>(soname, TOVRIX_LIBRARY_BINDINGS(TOVRIX_CRYPTO_FUNCTIONS));
}

tovrix::Result<const CurlApi*> curlApi() {
  static const tovrix::Result<const CurlApi*> loaded = loadCurl(kCurlLibrary);
  return loaded;
}

tovrix::Result<const CryptoApi*> cryptoApi() {
  static const tovrix::Result<const CryptoApi*> loaded = loadCrypto(kCryptoLibrary);
  return loaded;
}

}  // namespace tovrix::updates
