// The header readers of the archive layer against the engine's listing of
// the same archive, made by the engine itself.
#include <gtest/gtest.h>

#include "archive/rar5_headers.h"
#include "archive/sevenzip_headers.h"
#include "engine/engine.h"
#include "archive/own_headers_test.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::makeFiles;
using testing::quote;
using testing::sampleBytes;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

// Field by field: what the page, the budget and the destination checks use.
void expectSameListing(const Listing& own, const Listing& engine) {
  // Count and total are compared apart from the rows, so entries that neither listing shows as a
  // row must still agree in number and size.
  EXPECT_EQ(own.format, engine.format);
  EXPECT_EQ(own.kind, engine.kind);
  EXPECT_EQ(own.stream, engine.stream);
  EXPECT_EQ(own.unknown, engine.unknown);
  EXPECT_EQ(own.count, engine.count);
  EXPECT_EQ(own.total, engine.total);
  EXPECT_EQ(own.encrypted, engine.encrypted);
  EXPECT_EQ(own.longestName, engine.longestName);
  EXPECT_EQ(own.longestPath, engine.longestPath);
  EXPECT_EQ(own.linkedZIP, engine.linkedZIP);
  EXPECT_EQ(own.linkedTar, engine.linkedTar);
  EXPECT_EQ(own.codePage, engine.codePage);
  // Must be an ASSERT: the loop indexes both lists by the length of the first and would read past
  // the end of a shorter second one.
  ASSERT_EQ(own.rows.size(), engine.rows.size());
  for (size_t i = 0; i < own.rows.size(); ++i) {
    EXPECT_EQ(own.rows[i].name, engine.rows[i].name) << "row " << i;
    EXPECT_EQ(own.rows[i].size, engine.rows[i].size) << own.rows[i].name;
    EXPECT_EQ(own.rows[i].locked, engine.rows[i].locked) << own.rows[i].name;
  }
}

// One archive to build and the answer expected of the reader. `name` becomes part of the gtest
// name, so it must be unique and made of letters, digits or underscores.
struct SevenZipCase {
  const char* name;
  std::vector<std::string> files;  // under src/, as makeFiles takes them
  // Spliced into a shell command unquoted, so that "-mhc=off -ms=off" arrives as two options.
  std::string options;             // for "7zz a -t7z"
  bool own;                        // read here, not left to the engine
  size_t many = 0;                 // that many more small files in src/many/
  bool samples = false;            // and a few files of sample bytes
};

std::string longComponent() {
  std::string name;
  // Each letter takes two bytes in UTF-8, which makes bytes and characters differ (240 against
  // 120) and still stays within the 255 bytes common Linux file systems allow for a name.
  for (int i = 0; i < 120; ++i) name += "ж";  // 240 bytes
  return name;
}

// A trailing slash marks a folder, and folders stand before what they hold. The cases that add
// sample files use this tree, whose sub/ also receives one of them.
const std::vector<std::string> kTree = {"a.txt", "sub/", "sub/b.txt", "sub/inner/", "sub/inner/c.txt", "empty/",
                                        "zero.txt"};

std::vector<SevenZipCase> sevenZipCases() {
  // Format characters, a line separator, private use and spaces at the ends
  // are printed as they are stored.
  std::vector<std::string> unicode = {"资料/", "资料/说明文档.txt", "Ünïcödé ß.txt", "emoji 😀 face.txt",
                                      longComponent(), "rtl\u202Eevil.txt", "zero\u200Bwidth", "bom\uFEFF",
                                      "e\u0301", "line\u2028x", "priv\uF05Cx", "sp ace ", "  lead"};
  std::vector<std::string> deep;
  std::string path;
  // Adds each prefix of the path as a folder of its own. Ten levels of 7 characters and twenty of
  // 8 make 230, and bottom.txt brings the longest path to 240 before the src/ prefix.
  for (int i = 0; i < 30; ++i) {
    path += "level" + std::to_string(i) + "/";
    deep.push_back(path);
  }
  deep.push_back(path + "bottom.txt");
  // The values after the options are `own`, `many` and `samples`, so a 0 is written where samples
  // are wanted without extra files. "TwoFilesABlock" thus expects the reader to answer, with 40
  // small files and the sample files added. Encrypted data still leaves the names readable; with
  // -mhe=on the header itself is encrypted, and the reader has to decline, as it does for links.
  return {
      {"Stored", kTree, "-mx0", true},
      {"Ultra", kTree, "-mx9", true, 0, true},
      {"PlainHeader", kTree, "-mhc=off", true, 0, true},
      {"NonSolid", kTree, "-ms=off", true, 0, true},
      {"TwoFilesABlock", kTree, "-ms=2f", true, 40, true},
      {"PlainHeaderNonSolid", kTree, "-mhc=off -ms=off -mtm=off", true, 5},
      {"AllTimes", kTree, "-mtc=on -mta=on", true},
      {"OnlyEmptyEntries", {"empty/", "zero.txt", "more/", "more/nothing"}, "", true},
      {"UnicodeAndLongNames", unicode, "", true},
      {"DeepPath", deep, "-mx1", true},
      {"MoreRowsThanShown", {"top.txt"}, "-mx1", true, 3100},
      {"Bcj", kTree, "-mf=BCJ", true, 0, true},
      {"Bcj2", kTree, "-mf=BCJ2", true, 0, true},
      {"Ppmd", kTree, "-m0=PPMd", true, 0, true},
      {"Deflate", kTree, "-m0=Deflate", true, 0, true},
      {"EncryptedData", kTree, "-psecret", true, 0, true},
      {"EncryptedDataPlainHeader", kTree, "-psecret -mhc=off", true},
      {"EncryptedHeaders", kTree, "-psecret -mhe=on", false},
      {"Link", {"a.txt", "lnk@a.txt"}, "-snl", false},
      {"FolderLink", {"d/", "d/a.txt", "dl@d"}, "-snl", false},
      // Stored and listed as it is, and read as a separator by the checks.
      {"BackslashInName", {"a\\b.txt", "d/", "d/x\\y\\z.txt"}, "", true},
  };
}

class SevenZipHeaders : public ::testing::TestWithParam<SevenZipCase> {
 protected:
  Scratch dir;
  Engine engine = testing::realEngine();
};

TEST_P(SevenZipHeaders, GiveTheEngineListingOrLeaveItToTheEngine) {
  const SevenZipCase& c = GetParam();
  // src/many is made even when the case adds no files there, so those archives hold it as an empty
  // folder. The macro ends the test if a helper fails fatally, since a fatal failure inside a
  // helper returns from that helper alone.
  ASSERT_NO_FATAL_FAILURE(sh("mkdir -p " + quote(dir / "src/many")));
  ASSERT_NO_FATAL_FAILURE(makeFiles(dir, [&] {
    std::vector<std::string> files;
    for (const std::string& f : c.files) files.push_back("src/" + f);
    for (size_t i = 0; i < c.many; ++i) files.push_back("src/many/f" + std::to_string(i) + ".txt");
    return files;
  }()));
  if (c.samples) {
    writeFile(dir / "src/sample.bin", sampleBytes(300000));
    writeFile(dir / "src/sub/program.exe", sampleBytes(70000, 7));
  }
  sh("cd " + quote(dir.path()) + " && " + quote(testing::realEnginePath()) + " a -t7z -bd -y " + c.options +
     " a.7z src >/dev/null");

  std::optional<Listing> own = readSevenZipHeaders(Context::background(), dir / "a.7z");
  // No value is the reader's way of leaving the archive to the engine. For these cases that is the
  // required answer, so a listing, even a correct one, fails the test.
  if (!c.own) {
    EXPECT_FALSE(own.has_value());
    return;
  }
  ASSERT_TRUE(own.has_value());
  Listing listed;
  // The password is empty for the encrypted cases too: those that get this far have a readable
  // header, which is enough to list them.
  ASSERT_TRUE(engine.list(Context::background(), dir / "a.7z", "", &listed).ok());
  expectSameListing(*own, listed);
}

INSTANTIATE_TEST_SUITE_P(Cases, SevenZipHeaders, ::testing::ValuesIn(sevenZipCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The first volume of a split archive holds the start but not the header.
TEST(SevenZipHeadersVolumes, FirstVolumeIsLeftToTheEngine) {
  Scratch dir;
  writeFile(dir / "src/sample.bin", sampleBytes(200000));
  // Storing fixes the number of volumes: 200000 bytes at 51200 a volume fill three and reach into
  // a fourth. The 7z header follows the packed data, so it lies beyond a.7z.001.
  sh("cd " + quote(dir.path()) + " && " + quote(testing::realEnginePath()) +
     " a -t7z -bd -y -mx0 -v50k a.7z src >/dev/null");
  EXPECT_FALSE(readSevenZipHeaders(Context::background(), dir / "a.7z.001").has_value());
}

// A signature header that announces no header: the archive holds nothing.
TEST(SevenZipHeadersEmpty, GiveTheEngineListing) {
  Scratch dir;
  writeFile(dir / "e.7z", testing::sevenZipAround(""));
  std::optional<Listing> own = readSevenZipHeaders(Context::background(), dir / "e.7z");
  // An empty archive is a valid answer with no entries, not a case to hand over to the engine.
  ASSERT_TRUE(own.has_value());
  Listing listed;
  ASSERT_TRUE(testing::realEngine().list(Context::background(), dir / "e.7z", "", &listed).ok());
  expectSameListing(*own, listed);
}

struct RarCase {
  const char* file;  // under tests/fixtures/
  // True when the reader must give a listing equal to the engine's, false when it must return no
  // value.
  bool own;
};

class Rar5Headers : public ::testing::TestWithParam<RarCase> {};

TEST_P(Rar5Headers, GiveTheEngineListingOrLeaveItToTheEngine) {
  // TOVRIX_TEST_DATA has to be a string macro set by the build. The fixtures are read in place and
  // nothing is written beside them.
  std::string path = std::string(TOVRIX_TEST_DATA) + "/fixtures/" + GetParam().file;
  std::optional<Listing> own = readRar5Headers(Context::background(), path);
  if (!GetParam().own) {
    EXPECT_FALSE(own.has_value());
    return;
  }
  ASSERT_TRUE(own.has_value());
  Listing listed;
  ASSERT_TRUE(testing::realEngine().list(Context::background(), path, "", &listed).ok());
  expectSameListing(*own, listed);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Rar5Headers,
                         ::testing::Values(RarCase{"rar/chinese.rar", true}, RarCase{"rar/link.rar", false},
                                           RarCase{"rar/secret.rar", false}, RarCase{"rar/film.vol1.rar", false},
                                           RarCase{"rar/film.vol2.rar", false}, RarCase{"rar/old.rar", false},
                                           RarCase{"rar/old.r00", false}, RarCase{"rar-headers/solid.rar", true},
                                           RarCase{"rar-headers/encrypted.rar", true},
                                           RarCase{"rar-headers/extras.rar", true},
                                           RarCase{"rar-headers/hardlink.rar", false}),
                         [](const auto& info) {
                           // gtest accepts letters, digits and underscores in a parameter name, so
                           // "rar/old.r00" becomes "rar_old_r00". Two paths that differ just in
                           // punctuation would collide, and gtest requires unique names.
                           std::string name = info.param.file;
                           for (char& ch : name) {
                             // The cast matters because isalnum is undefined for a negative char,
                             // which a non-ASCII byte can be.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// RAR 5 archives written block by block, as other packers and systems
// write them: the engine lists them as the reader does.
struct BuiltRarCase {
  const char* name;
  std::vector<testing::Rar5File> files;
};

// The 32 equal bytes are 16 of salt followed by 16 of initial vector. The values need not fit a
// real key, because listing the archive does not decrypt the data.
std::string encryptionRecord() {
  // Version 0, no password check, 2^15 rounds, salt and initial vector.
  return testing::rar5Record(1, testing::vint(0) + testing::vint(0) + char(15) + std::string(32, '\x11'));
}

std::vector<BuiltRarCase> builtRarCases() {
  using testing::Rar5File;
  Rar5File windows_folder{"Docs", "", 0x10, 0, 0x01};
  Rar5File windows_file{"Docs/report.txt", "forty-two bytes of a report, more or less", 0x20, 0};
  Rar5File hidden{"Docs/hidden.ini", "[x]", 0x22, 0};
  Rar5File locked{"secret.bin", std::string(100, 'q')};
  // The record marks the file as encrypted although its data is plain text; the comparison covers
  // the `locked` flag of the row and the `encrypted` flag of the listing.
  locked.extra = encryptionRecord();
  Rar5File comment{"CMT", "an archive comment"};
  // Replaces the default block type, so that a block which is not a file entry stands in front of
  // the files; both listings must treat it alike.
  comment.type = 3;
  Rar5File timed{"timed.txt", "with a time record"};
  timed.extra = testing::rar5Record(3, testing::vint(0x02) + std::string(8, '\x01'));
  std::vector<Rar5File> many;
  // Sizes run from 0 to 6 bytes in turn, so empty files are mixed in. Over 3200 files they add up
  // to 9597 bytes (457 full rounds of 21, and a last file of 0).
  for (int i = 0; i < 3200; ++i) many.push_back(Rar5File{"many/f" + std::to_string(i), std::string(i % 7, 'm')});
  // "UnicodeNames" puts a file ahead of the entry for its own folder, so the reader cannot count
  // on parents coming first.
  return {
      {"WindowsHost", {windows_folder, windows_file, hidden}},
      {"EncryptedFile", {Rar5File{"open.txt", "readable"}, locked}},
      {"CommentAndTimes", {comment, timed, Rar5File{"empty", ""}}},
      {"UnicodeNames",
       {Rar5File{"目录/文件 😀.txt", "x"}, Rar5File{"目录", "", 040755, 1, 0x01}, Rar5File{"rtl\u202Eevil.txt"},
        Rar5File{"line\u2028x"}, Rar5File{"priv\uF05Cx"}, Rar5File{" spaces "}}},
      {"MoreRowsThanShown", many},
  };
}

class BuiltRar5Headers : public ::testing::TestWithParam<BuiltRarCase> {};

TEST_P(BuiltRar5Headers, GiveTheEngineListing) {
  Scratch dir;
  writeFile(dir / "a.rar", testing::rar5Archive(GetParam().files));
  std::optional<Listing> own = readRar5Headers(Context::background(), dir / "a.rar");
  // No built case may be left to the engine, so there is no `own` flag here: a missing listing is
  // a failure.
  ASSERT_TRUE(own.has_value());
  Listing listed;
  ASSERT_TRUE(testing::realEngine().list(Context::background(), dir / "a.rar", "", &listed).ok());
  expectSameListing(*own, listed);
}

INSTANTIATE_TEST_SUITE_P(Cases, BuiltRar5Headers, ::testing::ValuesIn(builtRarCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrix
