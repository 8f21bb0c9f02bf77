// The command line on ZIP archives whose names are stored in a legacy code page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/messages.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::listNames;
using testing::Outcome;
using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::writeFile;

// GB18030 extends GBK and encodes the characters used here with the same bytes.
std::string gbk(const std::string& text) { return testing::encodeText(text, "GB18030"); }

class EncodingOption : public ::testing::Test {
 protected:
  void SetUp() override {
    // One name needs the right code page; the other is plain ASCII and reads the same in either of
    // the code pages listed below.
    writeFile(dir / "a.zip", testing::rawZip({testing::RawZipEntry{gbk("中文目录/测试文件.txt"), "hello"},
                                              testing::RawZipEntry{"readme.txt", "ascii"}}));
  }
  Outcome tovrix(const std::string& args) { return testing::runTovrix(dir, args); }
  Scratch dir;
};

TEST_F(EncodingOption, ListAndInfoShowTheDecodedNamesAndTheCodePage) {
  Outcome listed = tovrix("list --json a.zip");
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Without --encoding the code page is detected and added to the format's name.
  EXPECT_EQ(
      nlohmann::ordered_json::parse(listed.out).dump(),
      R"({"format":"ZIP · GBK","count":2,"rows":[{"name":"中文目录/测试文件.txt","size":5,"locked":false},)"
      R"({"name":"readme.txt","size":5,"locked":false}]})");
  // A chosen code page overrides the detection, even with a senseless result: 中 is stored as the
  // bytes D6 D0, which CP437 shows as ╓╨.
  Outcome chosen = tovrix("list --json --encoding cp437 a.zip");
  ASSERT_EQ(chosen.status, 0) << chosen.err;
  auto rows = nlohmann::ordered_json::parse(chosen.out);
  EXPECT_EQ(rows["format"], "ZIP · CP437");
  EXPECT_EQ(rows["rows"][0]["name"], "╓╨╬──┐┬╝/▓Γ╩╘╬─╝■.txt");

  Outcome info = tovrix("info --json a.zip");
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(info.out)["format"], "ZIP · GBK");
}

TEST_F(EncodingOption, ExtractWritesTheDecodedNames) {
  Outcome extracted = tovrix("extract -o x a.zip");
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  // Two entries at the top level cannot be published as one item, so they go into a folder named
  // after the archive.
  EXPECT_EQ(extracted.out, dir / "x/a\n");
  EXPECT_EQ(readFile(dir / "x/a/中文目录/测试文件.txt"), "hello");
  EXPECT_EQ(listNames(dir / "x/a"), (std::vector<std::string>{"readme.txt", "中文目录"}));
}

// D6 D0 is not valid UTF-8. One such name refuses the whole archive, so readme.txt is not written
// either.
TEST_F(EncodingOption, ACodePageThatCannotDecodeRefusesAndWritesNothing) {
  Outcome refused = tovrix("extract --encoding utf-8 -o x a.zip");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, std::string("a.zip：") + msg::kUndecodableName + "\n");
  EXPECT_TRUE(listNames(dir / "x").empty());
}

TEST_F(EncodingOption, AnUnknownNameIsAUsageError) {
  // An unlisted name, an option that takes the archive as its value, and a valid name given to a
  // command without this option.
  for (const char* args :
       {"list --encoding latin9 a.zip", "extract --encoding a.zip", "pack --encoding gbk a.zip"}) {
    Outcome o = tovrix(args);
    EXPECT_EQ(o.status, 2) << args;
    EXPECT_EQ(o.out, "") << args;
  }
  EXPECT_TRUE(
      tovrix("list --encoding latin9 a.zip")
          .err.starts_with("tovrix: --encoding takes auto, utf-8, gbk, shift-jis, big5, cp866, cp437, windows-1252, koi8-r, "
                          "euc-kr or windows-1251\n"));
  // Names are accepted in capitals too.
  EXPECT_EQ(tovrix("list --encoding AUTO a.zip").status, 0);
}

}  // namespace
}  // namespace tovrix
