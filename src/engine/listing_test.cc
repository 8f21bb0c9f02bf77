/*
 * Runs hand-written listing text through the parser and compares the status, counters, rows and
 * links that come back. The first tests call parseListing, which takes entry lines alone and stops
 * at a link; the later ones drive ListingReader, which needs a header, a separator and a closing
 * finish call before it hands over a result. The table-driven tests create a new Listing for each
 * case, because parseListing adds to the one it is given. Expected messages are spelled out as
 * literal text, so rewording a message breaks these tests as well.
 */
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/listing.h"
#include "base/paths.h"

namespace tovrix {
namespace {

// Compared beside isLink(), so both the kind of the error and its wording are pinned.
const std::string kLinkText = "压缩包包含链接，需要检查链接目标";

TEST(ParseListing, EmptyTextGivesEmptyListing) {
  Listing out;
  ASSERT_TRUE(parseListing("", &out).ok());
  EXPECT_TRUE(out.rows.empty());
  EXPECT_EQ(out.count, 0);
  EXPECT_EQ(out.total, 0u);
}

// Both separators split a path, and only a whole ".." component is refused: "a/../b" fails while
// "..a/b" and "a.." pass. The rows marked !kWindowsNameRules expect success only on builds where
// the Windows naming rules are off.
TEST(ParseListing, PathSafety) {
  static const struct {
    const char* path;
    bool safe;
  } cases[] = {
      {"a/b.txt", true},      {"a\\b.txt", true},   {"./a.txt", true},     {"a/./b", true},
      {"", false},            {"/etc/passwd", false}, {"\\x", false},      {"../x", false},
      {"a/../b", false},      {"..\\..\\x", false}, {"a/..", false},       {"COM0", true},
      {"console", true},      {"..a/b", true},      {"a..", true},
      // Windows' own rules: a colon and the device stems.
      {"C:/x.txt", !kWindowsNameRules},   {"c:x", !kWindowsNameRules},
      {"Re: meeting.eml", !kWindowsNameRules}, {"NUL", !kWindowsNameRules},
      {"a/nul.txt", !kWindowsNameRules},  {"con.tar.gz", !kWindowsNameRules},
      {"COM1", !kWindowsNameRules},       {"LPT9.x", !kWindowsNameRules},
      {"src\\aux.c", !kWindowsNameRules},
  };
  for (const auto& c : cases) {
    Listing out;
    // The "Size" line shows whether the walk went on: an accepted path brings the total to 3.
    Status s = parseListing(std::string("Path = ") + c.path + "\nSize = 3\n", &out);
    if (c.safe) {
      ASSERT_TRUE(s.ok()) << c.path << ": " << s.text();
      ASSERT_EQ(out.rows.size(), 1u) << c.path;
      // The check does not normalize, so "./a.txt" keeps its leading "./" in the row.
      EXPECT_EQ(out.rows[0].name, c.path) << "stored as written";
      EXPECT_EQ(out.total, 3u);
    } else {
      ASSERT_FALSE(s.ok()) << c.path;
      EXPECT_EQ(s.text(), "压缩包包含不安全路径") << c.path;
      // The path is checked before the entry is counted, so a refused first path leaves the count
      // at zero.
      EXPECT_EQ(out.count, 0) << c.path;
    }
  }
}

// A "Size" before the first "Path" has no entry to belong to and is dropped, so 9 and then 4 gives
// a total of 4. The total may reach 18446744073709551615, but one more byte in a second entry is
// refused before the sum can wrap. Signs fail on the first character, and "1.5" or "1e3" fail
// because digits must fill the whole value. In the last case the "\r" has to be stripped, or the
// value would not equal "+".
TEST(ParseListing, SizesAndEncryption) {
  static const struct {
    const char* text;
    const char* error;  // null: success
    // Compared only when parsing succeeds; the zeros in the failing rows are placeholders.
    uint64_t total;
    bool encrypted;
  } cases[] = {
      {"Path = a\nSize = \n", nullptr, 0, false},
      {"Size = 9\nPath = a\nSize = 4\n", nullptr, 4, false},
      {"Path = a\nSize = 18446744073709551615\n", nullptr, 18446744073709551615ULL, false},
      {"Path = a\nSize = 18446744073709551615\nPath = b\nSize = 1\n", "文件大小异常", 0, false},
      {"Path = a\nSize = 18446744073709551616\n", "文件大小异常", 0, false},
      {"Path = a\nSize = -1\n", "文件大小异常", 0, false},
      {"Path = a\nSize = +1\n", "文件大小异常", 0, false},
      {"Path = a\nSize = 1.5\n", "文件大小异常", 0, false},
      {"Path = a\nSize = 1e3\n", "文件大小异常", 0, false},
      {"Path = a\nEncrypted = -\n", nullptr, 0, false},
      {"Path = a\nEncrypted = yes\n", nullptr, 0, false},
      {"Path = a\r\nEncrypted = +\r\n", nullptr, 0, true},
  };
  for (const auto& c : cases) {
    Listing out;
    Status s = parseListing(c.text, &out);
    if (c.error) {
      ASSERT_FALSE(s.ok()) << c.text;
      EXPECT_EQ(s.text(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.text << s.text();
    EXPECT_EQ(out.total, c.total) << c.text;
    EXPECT_EQ(out.encrypted, c.encrypted) << c.text;
    // Each successful case has a single entry, so its own lock flag must agree with the flag of
    // the whole listing.
    EXPECT_EQ(out.rows.back().locked, c.encrypted) << c.text;
  }
}

// An attribute value marks a link when one of its blank-separated words begins with a lowercase
// "l", so "A lrwxrwxrwx" counts and "A Lrw" does not. An empty "Symbolic Link" field means no
// link.
TEST(ParseListing, LinksStopTheWalk) {
  static const struct {
    const char* text;
    bool link;
  } cases[] = {
      {"Path = a\nAttributes = A lrwxrwxrwx\n", true},
      {"Path = a\nAttributes = lrwxrwxrwx\n", true},
      {"Path = a\nAttributes = A -rw-r--r--\n", false},
      {"Path = a\nAttributes = D drwxr-xr-x\n", false},
      {"Path = a\nAttributes = A Lrw\n", false},
      {"Path = a\nSymbolic Link = \n", false},
      {"Path = a\nSymbolic Link = target\n", true},
      {"Path = a\nHard Link = other\n", true},
  };
  for (const auto& c : cases) {
    Listing out;
    Status s = parseListing(c.text, &out);
    // isLink() tells this stop from the other failures, such as an unsafe path.
    EXPECT_EQ(!s.ok() && s.error().isLink(), c.link) << c.text;
    if (c.link) {
      EXPECT_EQ(s.text(), kLinkText);
    }
  }
}

// The bar matters only for the LHA type, matched without regard to case. "a|/etc/passwd" is
// reported as a link, not as an unsafe path, because the link test comes first.
TEST(ParseListing, LhaWritesALinkIntoItsName) {
  static const struct {
    const char* kind;
    const char* path;
    bool link;
  } cases[] = {
      {"Lzh", "symlink1|../file1", true},
      {"Lzh", "docs/latest|current/readme.txt", true},
      {"lzh", "a|/etc/passwd", true},
      {"Lzh", "docs/readme.txt", false},
      {"zip", "a|b", false},
      {"", "a|b", false},
  };
  for (const auto& c : cases) {
    Listing out;
    Status s = parseListing(std::string("Path = ") + c.path + "\nFolder = +\n", &out, c.kind);
    EXPECT_EQ(!s.ok() && s.error().isLink(), c.link) << c.kind << " " << c.path;
    if (c.link) {
      // The walk stops on the "Path" line itself, before the entry is counted and before "Folder"
      // is read.
      EXPECT_EQ(out.count, 0) << c.path;
    } else {
      EXPECT_TRUE(s.ok()) << c.kind << " " << c.path << ": " << s.text();
    }
  }
}

TEST(ParseListing, StopsAtTheFirstOffendingLineKeepingWhatCameBefore) {
  Listing out;
  // The walk ends at "../b", so neither its 5 bytes nor the entry "c" is reached; only "a" with
  // its 2 bytes remains.
  Status s = parseListing("Path = a\nSize = 2\n\nPath = ../b\nSize = 5\nPath = c\n", &out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "压缩包包含不安全路径");
  EXPECT_EQ(out.count, 1);
  EXPECT_EQ(out.total, 2u);
}

TEST(ParseListing, KeepsAtMost3000RowsButCountsEverything) {
  std::string text;
  for (int i = 0; i < 3001; ++i) {
    text += "Path = f" + std::to_string(i) + "\nSize = 1\n";
    // Only entry 3001, the one past the row limit, is encrypted. The flag can reach the listing
    // only if fields of entries without a row are still processed.
    if (i == 3000) text += "Encrypted = +\n";
  }
  Listing out;
  ASSERT_TRUE(parseListing(text, &out).ok());
  EXPECT_EQ(out.rows.size(), 3000u);
  EXPECT_EQ(out.count, 3001);
  EXPECT_EQ(out.total, 3001u);
  EXPECT_TRUE(out.encrypted);
  // Names start at f0, so the 3000th and last kept row is f2999; f3000 is counted but has no row.
  EXPECT_EQ(out.rows.back().name, "f2999");
}

}  // namespace
}  // namespace tovrix

namespace tovrix {
namespace {

// Feeds `text` to `reader` in chunks of `step` bytes.
Status readInChunks(ListingReader& reader, const std::string& text, size_t step, Listing* out) {
  // The last chunk may be shorter, as substr clamps its length. A step of 0 would loop forever.
  for (size_t i = 0; i < text.size(); i += step) reader.feed(std::string_view(text).substr(i, step));
  return reader.finish(out);
}

// The separator counts only after an earlier line, so "separator first" ends as an unrecognised
// listing. After the first header error nothing more is read, which is why "ERROR = x" cannot
// replace the missing volume. A bare stream gets one row named after its source, even when no line
// follows the separator: "/d/disk.img.xz" gives "disk.img".
TEST(ListingReader, WholeListingInAnyChunking) {
  static const struct {
    const char* label;
    const char* path;
    const char* text;
    const char* error;  // null: success
    int64_t count;
    // Empty when the header fails or the separator is missing, since finish then returns a blank
    // listing. A stop among the entries still reports the type and the rows gathered so far.
    const char* kind;
    const char* first_row;
  } cases[] = {
      {"plain", "/d/a.zip", "--\nPath = /d/a.zip\nType = zip\n\n----------\nPath = a.txt\nSize = 5\n\nPath = b\nSize = 1\n",
       nullptr, 2, "zip", "a.txt"},
      {"crlf", "/d/a.zip", "--\r\nType = zip\r\n----------\r\nPath = a.txt\r\nSize = 5\r\n", nullptr, 1, "zip", "a.txt"},
      {"innermost type wins", "/d/a.tar.gz", "Type = gzip\nType = tar\n----------\nPath = x\n", nullptr, 1, "tar", "x"},
      {"bare stream", "/d/backup.tar.xz", "Type = xz\n----------\nSize = 0\n", nullptr, 1, "xz", "backup.tar"},
      {"bare stream, nothing after", "/d/disk.img.xz", "Type = xz\n----------\n", nullptr, 1, "xz", "disk.img"},
      {"no separator", "/d/a", "Type = zip\nPath = a\n", "压缩包目录无法识别", 0, "", nullptr},
      {"separator first", "/d/a", "----------\nType = zip\n", "压缩包目录无法识别", 0, "", nullptr},
      {"missing volume", "/d/s.zip", "Type = zip\nERROR = Missing volume : s.z02 \nERROR = x\n----------\nPath = a\n",
       "缺少分卷 s.z02", 0, "", nullptr},
      {"other header error", "/d/a.rar", "Type = rar\nERROR = Unexpected end\n----------\nPath = a\n",
       "分卷不完整或压缩包已损坏", 0, "", nullptr},
      {"unsafe entry", "/d/a.zip", "Type = zip\n----------\nPath = ok\nPath = ../x\nPath = later\n", "压缩包包含不安全路径",
       1, "zip", "ok"},
  };
  for (const auto& c : cases) {
    // A step of 1 splits every line, 7 cuts lines at shifting places, and 100000 delivers the text
    // in one piece. The result must not depend on how lines are carried from chunk to chunk.
    for (size_t step : {size_t(1), size_t(7), size_t(100000)}) {
      Listing out;
      ListingReader reader(c.path);
      Status s = readInChunks(reader, c.text, step, &out);
      std::string label = std::string(c.label) + " step " + std::to_string(step);
      if (c.error) {
        ASSERT_FALSE(s.ok()) << label;
        EXPECT_EQ(s.text(), c.error) << label;
      } else {
        ASSERT_TRUE(s.ok()) << label << ": " << s.text();
      }
      EXPECT_EQ(out.count, c.count) << label;
      EXPECT_EQ(out.kind, c.kind) << label;
      if (c.first_row) {
        ASSERT_FALSE(out.rows.empty()) << label;
        EXPECT_EQ(out.rows[0].name, c.first_row) << label;
      }
    }
  }
}

TEST(ListingReader, DmgLayerAndMissingVolumeOfAFailedRun) {
  Listing out;
  ListingReader dmg("/d/a.dmg");
  // The later "Type = hfs" replaces the kind, so the Dmg layer has to be remembered on its own.
  ASSERT_TRUE(readInChunks(dmg, "Type = Dmg\nType = hfs\n----------\nPath = a\n", 3, &out).ok());
  EXPECT_TRUE(dmg.dmgLayer());
  ListingReader cut("/d/s.zip");
  // No separator follows here, yet the header error takes precedence over the complaint about an
  // unrecognised listing.
  EXPECT_FALSE(readInChunks(cut, "Type = zip\nERROR = Missing volume : s.z02\n", 5, &out).ok());
  ASSERT_TRUE(cut.missingVolume().has_value());
  EXPECT_EQ(cut.missingVolume()->text(), "缺少分卷 s.z02");
}


// Told to continue past links, the reader records the symbolic and hard
// links of 7Z, RAR, cpio and LHA (whose link is a folder named
// "name|target", and whose row then takes the link's name) and stops at
// everything else as before: links of other types, unsafe paths.
TEST(ListingReader, RecordsLinksOfTheTypesWeMake) {
  static const struct {
    const char* label;
    const char* text;
    const char* error;  // null: success
    // The size is the one read before the link was recorded. For 7z the target stays empty because
    // the listing does not print it.
    const char* links;  // "name>target:size" ("=>" for a hard link) joined by ","
    // Left empty, the row names are not compared.
    const char* rows = "";  // the rows' names joined by ",", when given
  } cases[] = {
      {"7z", "Type = 7z\n----------\nPath = d/a\nSize = 3\nAttributes = A lrwxrwxrwx\n\nPath = d/b\nSize = 2\n"
             "Attributes = A -rw-r--r--\n",
       nullptr, "d/a>:3"},
      {"cpio", "Type = Cpio\n----------\nPath = s\nSize = 1\nMode = lrwxrwxrwx\nSymbolic Link = f\n", nullptr,
       "s>f:1"},
      {"rar hard link", "Type = Rar5\n----------\nPath = h\nSize = 4\nAttributes =  -rw-r--r--\nSymbolic Link = \n"
                        "Hard Link = d/f\n",
       nullptr, "h=>d/f:4"},
      {"lha", "Type = Lzh\n----------\nPath = d/a|b\nFolder = +\n\nPath = d\nFolder = +\n", nullptr, "d/a>b:0",
       "d/a,d"},
      {"lha file with a bar", "Type = Lzh\n----------\nPath = d/a|b\nFolder = -\nSize = 1\n", nullptr, "", "d/a|b"},
      {"lha unsafe link name", "Type = Lzh\n----------\nPath = ../a|b\nFolder = +\n", "压缩包包含不安全路径", ""},
      {"lha unsafe file name", "Type = Lzh\n----------\nPath = a|/../../b\nFolder = -\n", "压缩包包含不安全路径", ""},
      {"wim hard link", "Type = wim\n----------\nPath = h\nHard Link = f\n", "压缩包包含链接，需要检查链接目标", ""},
      {"tar", "Type = tar\n----------\nPath = s\nSymbolic Link = f\n", "压缩包包含链接，需要检查链接目标", ""},
      {"unsafe after a link", "Type = 7z\n----------\nPath = a\nAttributes = A lrwxrwxrwx\n\nPath = ../b\n",
       "压缩包包含不安全路径", "a>:0"},
  };
  for (const auto& c : cases) {
    Listing out;
    ListingReader reader("/d/t");
    // Has to come before the first chunk: the setting is read as each entry line arrives, and a
    // link met without it stops the walk.
    reader.continuePastLinks();
    Status s = readInChunks(reader, c.text, 5, &out);
    if (c.error) {
      ASSERT_FALSE(s.ok()) << c.label;
      EXPECT_EQ(s.text(), c.error) << c.label;
    } else {
      EXPECT_TRUE(s.ok()) << c.label << ": " << s.text();
    }
    std::string links;
    for (const EngineLink& link : reader.links()) {
      if (!links.empty()) links += ",";
      links += link.name + (link.hard ? "=>" : ">") + link.target + ":" + std::to_string(link.size);
    }
    // Compared after failures too. A link recorded before an unsafe path stays ("a>:0"), while an
    // LHA name that "Folder = -" shows to be a file is taken off the list again, even if its full
    // name is then refused.
    EXPECT_EQ(links, c.links) << c.label;
    if (*c.rows) {
      std::string rows;
      for (const Entry& row : out.rows) rows += (rows.empty() ? "" : ",") + row.name;
      // An LHA link's row is cut to the part before the bar, "d/a", while a file with a bar gets
      // its full name "d/a|b" back.
      EXPECT_EQ(rows, c.rows) << c.label;
    }
  }
}

}  // namespace
}  // namespace tovrix
