#include "updates/network_libraries.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/messages.h"

namespace tovrix::updates {
namespace {

// A machine without the library, or with one lacking a function the checker
// calls, gets the update sentence naming what is missing, never a crash or
// the loader's English.
TEST(NetworkLibraries, AMissingLibraryOrFunctionIsTheUpdateSentenceNamingIt) {
  static const struct {
    const char* what;
    Error (*load)(const std::string&);
    const char* soname;
    const char* named;
  } cases[] = {
      {"no libcurl", [](const std::string& s) { return loadCurl(s).error(); }, "libtovrix-nowhere.so.4",
       "libtovrix-nowhere.so.4"},
      {"no libcrypto", [](const std::string& s) { return loadCrypto(s).error(); }, "libtovrix-nowhere.so.3",
       "libtovrix-nowhere.so.3"},
      // zlib stands in for a library of the right name but without the functions.
      {"libcurl without its functions", [](const std::string& s) { return loadCurl(s).error(); }, "libz.so.1",
       "libz.so.1 curl_global_init"},
      {"libcrypto without its functions", [](const std::string& s) { return loadCrypto(s).error(); }, "libz.so.1",
       "libz.so.1 EVP_MD_CTX_new"},
  };
  for (const auto& c : cases) {
    Error error = c.load(c.soname);
    char expected[512];
    std::snprintf(expected, sizeof expected, msg::kUpdateLibraryMissing, c.named);
    EXPECT_EQ(error.kind(), ErrorKind::kUser) << c.what;
    EXPECT_EQ(error.text(), expected) << c.what;
  }
}

}  // namespace
}  // namespace tovrix::updates
