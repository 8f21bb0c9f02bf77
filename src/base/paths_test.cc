#include "base/paths.h"

#include <gtest/gtest.h>

namespace tovrix {
namespace {

TEST(Paths, LocalPathTest) {
  static const struct {
    const char* path;
    bool local;
  } cases[] = {
      {"a", true},       {"a/b/c", true},    {"./a", true},      {"a/../b", true},   {".", true},
      {"", false},       {"/a", false},      {"..", false},      {"a/../..", false}, {"a:b", false},
      {"nul", false},    {"x/Con.txt", false}, {"LPT3", false},  {"com10", true},    {"aux.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalPath(c.path), c.local) << c.path;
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
