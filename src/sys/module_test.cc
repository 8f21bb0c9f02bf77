#include "sys/module.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <utility>

namespace tovrix {
namespace {

// A library opened by its soname hands out working, typed functions, also
// after its handle has moved on (a move must neither close it nor leave two
// owners that both close it).
TEST(Library, OpensBySonameAndCallsItsFunctions) {
  auto opened = openLibrary("libz.so.1");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  Library moved = std::move(opened.value());
  Library library = std::move(moved);
  EXPECT_EQ(library.name(), "libz.so.1");
  auto version = library.function<decltype(&zlibVersion)>("zlibVersion");
  ASSERT_TRUE(version.ok()) << version.error().text();
  EXPECT_EQ(std::string((*version)()), zlibVersion());
  auto crc = library.function<decltype(&crc32)>("crc32");
  ASSERT_TRUE(crc.ok()) << crc.error().text();
  const Bytef text[] = "123456789";
  EXPECT_EQ((*crc)(0, text, 9), 0xCBF43926u);
}

// What cannot be loaded is an error value that names what was missing.
TEST(Library, MissingLibraryOrSymbolIsAnErrorNamingIt) {
  auto absent = openLibrary("libtovrix-nowhere.so.7");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind(), ErrorKind::kSystem);
  EXPECT_NE(absent.error().text().find("libtovrix-nowhere.so.7"), std::string::npos) << absent.error().text();

  auto zlib = openLibrary("libz.so.1");
  ASSERT_TRUE(zlib.ok()) << zlib.error().text();
  auto missing = zlib->function<void (*)()>("tovrix_no_such_function");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::kSystem);
  EXPECT_NE(missing.error().text().find("libz.so.1"), std::string::npos) << missing.error().text();
  EXPECT_NE(missing.error().text().find("tovrix_no_such_function"), std::string::npos) << missing.error().text();
}

}  // namespace
}  // namespace tovrix
