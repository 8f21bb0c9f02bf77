#include "base/paths.h"

#include <gtest/gtest.h>

namespace tovrix {
namespace {

TEST(Paths, LocalPathTest) {
  static const struct {
    const char* path;
    bool local;
  } cases[] = {
      {"a", true},     {"a/b/c", true}, {"./a", true},      {"a/../b", true},  {".", true},  {"a//b", true},
      {"", false},     {"/a", false},   {"..", false},      {"a/../..", false}, {"com10", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalPath(c.path), c.local) << c.path;
}

// A colon and the device stems are Windows' own rules: there they make a
// path non-local, elsewhere they are ordinary names.
TEST(Paths, WindowsNamesAreReservedOnlyUnderWindowsRules) {
  for (const char* path : {"a:b", "Re: meeting.eml", "C:/x", "nul", "x/Con.txt", "LPT3", "aux.", "src/aux.c",
                           "prn.h", "COM1.log"}) {
    EXPECT_EQ(isLocalPath(path), !kWindowsNameRules) << path;
  }
  for (const char* name : {"nul", "Con.txt", "LPT3", "aux.", "AUX .c", "com9"}) {
    EXPECT_TRUE(isWindowsDeviceName(name)) << name;
    EXPECT_EQ(isReservedName(name), kWindowsNameRules) << name;
  }
  for (const char* name : {"com10", "COM0", "console", "nulls.txt", "lpt"}) {
    EXPECT_FALSE(isWindowsDeviceName(name)) << name;
    EXPECT_FALSE(isReservedName(name)) << name;
  }
}

TEST(Paths, ExtensionAndNames) {
  EXPECT_EQ(extensionOf("a/b.tar.gz"), ".gz");
  EXPECT_EQ(extensionOf("dir.exe/file"), "");
  EXPECT_EQ(extensionOf("dir.exe\\file"), "");
  EXPECT_EQ(extensionOf("noext"), "");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("/b"), "/");
  EXPECT_EQ(dirName("b"), ".");
}

TEST(Paths, CleanPath) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a/./b", "a/b"}, {"a//b", "a/b"}, {"a/c/../b", "a/b"}, {"../x", "../x"}, {"/../x", "/x"},
      {"", "."},        {"a/..", "."},   {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Paths, Utf8) {
  EXPECT_TRUE(validUtf8("汉字 ascii"));
  EXPECT_FALSE(validUtf8("\xC0\xAF"));      // overlong "/"
  EXPECT_FALSE(validUtf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(validUtf8("\xE6\xB1"));      // cut short
}

}  // namespace
}  // namespace tovrix
