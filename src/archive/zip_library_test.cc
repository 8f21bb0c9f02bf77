#include "archive/zip_library.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/messages.h"

namespace tovrix {
namespace {

// A machine without libzip, or with a library of its name lacking a function
// the extractor calls, gets the sentence naming what is missing, never a
// crash or the loader's English.
TEST(ZipLibrary, AMissingLibraryOrFunctionIsTheSentenceNamingIt) {
  static const struct {
    const char* soname;
    const char* named;
  } cases[] = {
      {"libtovrix-nowhere.so.4", "libtovrix-nowhere.so.4"},
      {"libz.so.1", "libz.so.1 zip_open"},  // zlib: the right kind of file, none of the functions
  };
  for (const auto& c : cases) {
    auto loaded = loadZip(c.soname);
    ASSERT_FALSE(loaded.ok()) << c.soname;
    char expected[512];
    std::snprintf(expected, sizeof expected, msg::kArchiveLibraryMissing, c.named);
    EXPECT_EQ(loaded.error().kind(), ErrorKind::kUser) << c.soname;
    EXPECT_EQ(loaded.error().text(), expected) << c.soname;
  }
  EXPECT_TRUE(zipApi().ok());
}

}  // namespace
}  // namespace tovrix
