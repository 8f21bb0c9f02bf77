#include "updates/network_libraries.h"

#include <cstdio>
#include <utility>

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

// A library and the table of its functions. Made once and never destroyed:
// transfers and digests may still run on other threads while the process
// exits, and neither libcurl nor OpenSSL expects to be unloaded under them,
// so the library stays loaded for the process's life.
template <typename Api>
struct Loaded {
  Library library;
  Api api;
};

// Sets `slot` to `library`'s function `symbol`, or names that function in
// `absent` when the library has none of that name. Once one is absent the
// rest are not looked for.
template <typename Function>
void bind(const Library& library, const char* symbol, Function& slot, std::string& absent) {
  if (!absent.empty()) return;
  auto function = library.function<Function>(symbol);
  if (function.ok()) {
    slot = *function;
  } else {
    absent = library.name() + " " + symbol;
  }
}

#define TOVRIX_BIND(field, function) bind(library, #function, api.field, absent);

template <typename Api, typename BindAll>
tovrix::Result<const Api*> load(const std::string& soname, BindAll bindAll) {
  auto opened = openLibrary(soname);
  if (!opened.ok()) return missing(soname);
  Library library = std::move(opened.value());
  Api api;
  std::string absent;
  bindAll(library, api, absent);
  if (!absent.empty()) return missing(absent);  // the library is closed again
  auto* loaded = new Loaded<Api>{std::move(library), api};  // kept: see Loaded
  return &loaded->api;
}

}  // namespace

tovrix::Result<const CurlApi*> loadCurl(const std::string& soname) {
  return load<CurlApi>(soname, [](const Library& library, CurlApi& api, std::string& absent) {
    TOVRIX_CURL_FUNCTIONS(TOVRIX_BIND)
  });
}

tovrix::Result<const CryptoApi*> loadCrypto(const std::string& soname) {
  return load<CryptoApi>(soname, [](const Library& library, CryptoApi& api, std::string& absent) {
    TOVRIX_CRYPTO_FUNCTIONS(TOVRIX_BIND)
  });
}

#undef TOVRIX_BIND

tovrix::Result<const CurlApi*> curlApi() {
  static const tovrix::Result<const CurlApi*> loaded = loadCurl(kCurlLibrary);
  return loaded;
}

tovrix::Result<const CryptoApi*> cryptoApi() {
  static const tovrix::Result<const CryptoApi*> loaded = loadCrypto(kCryptoLibrary);
  return loaded;
}

}  // namespace tovrix::updates
