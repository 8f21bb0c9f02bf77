#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The rule both in-process extractors write names by, stricter than the
// listing's gate below: a path must already be in its cleaned form.
TEST(Paths, CleanLocalPath) {
  static const struct {
    std::string path;
    bool clean;
  } cases[] = {
      {"a", true},          {"a/b/c.txt", true},  {"中文/名.txt", true}, {".", true},
      {"", false},          {"/a", false},        {"..", false},         {"a/../b", false},
      {"a/./b", false},     {"./a", false},       {"a//b", false},       {"a/", false},
      {"a\\b", false},      {std::string("a\0b", 3), false},             {"\xff.txt", false},
      {"a/..", false},      {"Re: x", !kWindowsNameRules},               {"aux.c", !kWindowsNameRules},
  };
  for (const auto& c : cases) EXPECT_EQ(isCleanLocalPath(c.path), c.clean) << c.path;
}

// The listing's gate: "." and empty components pass (the engine prints
// "./a" and "a//b" as it read them), any ".." does not, and a legacy name's
// bytes are split at "/" alone.
TEST(Paths, UnsafeEntryPath) {
  static const struct {
    const char* path;
    const char* separators;
    bool unsafe;
  } cases[] = {
      {"a/b", "/\\", false},     {"./a", "/\\", false},    {"a/./b", "/\\", false}, {"a//b", "/\\", false},
      {"", "/\\", true},         {"/a", "/\\", true},      {"\\a", "/\\", true},    {"a/../b", "/\\", true},
      {"a\\..\\b", "/\\", true}, {"a\\..\\b", "/", false}, {"\\a", "/", true},      {"..", "/", true},
      {"nul", "/\\", kWindowsNameRules},                   {"d/Con.txt", "/", kWindowsNameRules},
  };
  for (const auto& c : cases) EXPECT_EQ(unsafeEntryPath(c.path, c.separators), c.unsafe) << c.path;
}

// Empty and "." components are dropped wherever a path is walked one
// component at a time; ".." stays for the walker to judge.
TEST(Paths, Components) {
  static const struct {
    const char* path;
    std::vector<std::string> parts;
  } cases[] = {
      {"", {}},
      {".", {}},
      {"a", {"a"}},
      {"a/b", {"a", "b"}},
      {"./a//./b/", {"a", "b"}},
      {"/a", {"a"}},
      {"../x/..", {"..", "x", ".."}},
  };
  for (const auto& c : cases) EXPECT_EQ(pathComponents(c.path), c.parts) << c.path;
}

TEST(Paths, Ascii) {
  EXPECT_TRUE(isAscii(""));
  EXPECT_TRUE(isAscii("plain name.txt\x7f"));
  EXPECT_FALSE(isAscii("caf\xc3\xa9"));
  EXPECT_FALSE(isAscii("\x80"));
}

}  // namespace
}  // namespace tovrix
