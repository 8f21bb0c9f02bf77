/*
 * Checks the path a legacy name takes: a user's spelling becomes a code page, raw bytes are
 * decoded strictly, one code page is chosen for a set of names, and an extracted tree is renamed.
 * Expected names stand here as readable text, and the encode helpers turn them into the raw bytes
 * an archive would hold. The choice is tested on whole groups and on single names, where no
 * neighbour adds evidence. The rename tests work on real files in a scratch folder.
 */
#include "archive/names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/messages.h"
#include "base/paths.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::Scratch;

std::string encode(const std::string& text, const std::string& code_page) {
  return testing::encodeText(text, code_page);
}

std::vector<std::string> encodeAll(const std::vector<std::string>& names, const std::string& code_page) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(encode(n, code_page));
  return out;
}

TEST(CodePageNamed, ReadsTheUsualSpellings) {
  const std::pair<const char*, const char*> cases[] = {
      {"auto", ""},      {"", ""},         {"GBK", "GB18030"}, {"gb2312", "GB18030"}, {"Shift-JIS", "CP932"},
      {"sjis", "CP932"}, {"big5", "BIG5"}, {"CP866", "CP866"}, {"cp437", "CP437"},    {"UTF-8", "UTF-8"},
      {"windows-1252", "CP1252"}, {"Latin1", "CP1252"}, {"ISO-8859-1", "CP1252"},
  };
  for (const auto& [name, code_page] : cases) {
    auto got = codePageNamed(name);
    ASSERT_TRUE(got.ok()) << name;
    EXPECT_EQ(*got, code_page) << name;
  }
  // A spelling missing from the alias table is refused, and the error text ends with the name
  // exactly as the user typed it.
  auto unknown = codePageNamed("latin9");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), std::string(msg::kUnknownEncoding) + "latin9");
}

TEST(DecodeName, IsStrict) {
  std::string out;
  EXPECT_TRUE(decodeName("\xd6\xd0\xce\xc4", "GB18030", &out));
  EXPECT_EQ(out, "中文");
  EXPECT_FALSE(decodeName("\xd6", "GB18030", &out)) << "a lead byte without its trail";
  EXPECT_FALSE(decodeName("\x80\x41", "CP932", &out)) << "0x80 is no lead byte in Shift-JIS";
  // CD BC and C6 AC are both well-formed two-byte UTF-8 sequences, so the final FF alone makes
  // this input fail.
  EXPECT_FALSE(decodeName("\xcd\xbc\xc6\xac\xff", "UTF-8", &out));
  // The literal is split because \x takes every hex digit that follows: unsplit, "\x01b" would be
  // the single byte 0x1B. The bytes convert, and it is decodeName's last check, for bytes below
  // 0x20, that refuses them.
  EXPECT_FALSE(
      decodeName("a\x01"
                 "b",
                 "CP437", &out))
      << "a control character";
  EXPECT_TRUE(decodeName("\x95\x5c.txt", "CP932", &out));
  EXPECT_EQ(out, "表.txt") << "0x5C is a trail byte here, not a separator";
}

// Whole archives: every name of a group decided together.
TEST(ChooseCodePage, DecidesWholeArchives) {
  struct Case {
    const char* code_page;
    std::vector<std::string> names;
  };
  // "图片/" is the close case. Its GB18030 bytes CD BC C6 AC are also valid UTF-8, reading as U+037C
  // and U+01AC, which score 1 each as script letters. GB18030 scores 3 + 3 = 6, which beats both
  // twice the UTF-8 score (4) and that score plus 3 (5), so UTF-8 is not preferred.
  const Case cases[] = {
      {"GB18030", {"中文目录/", "中文目录/测试文件.txt", "照片/2024年春节.jpg"}},
      {"GB18030", {"图片/"}},
      {"GB18030", {"说明.txt", "readme.txt", "src/主程序.c"}},
      {"GB18030", {"表格/预算.xls"}},
      {"CP932", {"日本語.txt", "表.txt"}},
      {"CP932", {"表.txt"}},
      {"BIG5", {"繁體中文/說明.txt"}},
      {"CP866", {"Документы/отчёт.txt"}},
      {"CP437", {"Café.txt"}},
      {"UTF-8", {"中文目录/测试文件.txt", "Café.txt"}},
  };
  for (const Case& c : cases) {
    std::string code_page = c.code_page == std::string("UTF-8") ? "UTF-8" : c.code_page;
    EXPECT_EQ(chooseCodePage(encodeAll(c.names, code_page)), c.code_page) << c.names[0];
  }
  EXPECT_EQ(chooseCodePage({"plain.txt", "dir/"}), "");
}

// The small set the weights were tuned on; the held-out table below was
// never looked at while tuning.
TEST(ChooseCodePage, TuningSet) {
  // Example: the Ü of "Über.txt" is byte 9A in CP437 and scores 4 as a capital opening a Latin
  // word. CP866 reads the same byte as a lone Cyrillic capital, for -1.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"GB18030", {"工作文件.doc", "新建文件夹", "我的照片.png", "下载/", "数据表.xls", "年会.mp4"}},
      {"CP932", {"資料.pdf", "ファイル.txt", "写真.jpg", "新規フォルダ", "会議.doc"}},
      {"BIG5", {"資料夾", "檔案.txt", "圖片.jpg", "報告.doc", "電腦.pdf"}},
      {"CP866", {"Файл.txt", "Папка", "Отчёт.doc", "Письмо"}},
      {"CP437", {"Über.txt", "Déjà vu.mp3", "Niño.jpg", "Ärger.doc", "Façade"}},
      {"UTF-8", {"文件.txt", "Файл.txt", "Über.txt", "ファイル.txt", "檔案.txt"}},
  };
  for (const auto& [code_page, names] : cases) {
    for (const std::string& name : names) {
      EXPECT_EQ(chooseCodePage({encode(name, code_page)}), code_page) << name;
    }
  }
}

// Each held-out name decided alone, as in an archive of one entry: the
// hardest case. The table of results goes to the test's output.
TEST(ChooseCodePage, HeldOutNames) {
  std::ifstream in(std::string(TOVRIX_TEST_DATA) + "/fixtures/names_heldout.txt");
  ASSERT_TRUE(in) << "the held-out table";
  std::map<std::string, std::pair<int, int>> results;  // right, all
  std::ostringstream misses;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string code_page = line.substr(0, tab);
    std::string name = line.substr(tab + 1);
    std::string chosen = chooseCodePage({encode(name, code_page)});
    // A code page's first row creates its pair as 0/0, and the bindings are references, so the
    // increments reach the map.
    auto& [right, all] = results[code_page];
    ++all;
    // An all-ASCII row would count as a miss, since chooseCodePage returns "" for it.
    if (equalsIgnoreCase(chosen, code_page)) {
      ++right;
    } else {
      misses << "  " << code_page << " " << name << " -> " << chosen << "\n";
    }
  }
  std::ostringstream table;
  for (const auto& [code_page, counts] : results) {
    table << "  " << code_page << ": " << counts.first << "/" << counts.second << "\n";
  }
  std::cout << "held-out names decided right:\n" << table.str() << misses.str();
  for (const auto& [code_page, counts] : results) {
    EXPECT_GE(counts.second, 60) << code_page;
    // Whole-number form of nine in ten: 54 of 60 passes (540 against 540), 53 fails.
    EXPECT_GE(counts.first * 10, counts.second * 9) << code_page << " below nine in ten";
  }
}

TEST(RenameDecoded, MovesDeepestFirstAndKeepsInside) {
  Scratch scratch;
  const std::string raw_dir = encode("中文目录", "GB18030");
  const std::string raw_file = raw_dir + "/" + encode("测试文件.txt", "GB18030");
  testing::writeFile(scratch / raw_file, "hi");
  testing::writeFile(scratch / "ascii/keep.txt", "x");
  // Both real names pass through raw_dir, which is still renamed once. The file moves first, at
  // depth 1; were the folder moved first, the file's raw path would no longer exist and it would
  // be skipped with its raw name kept. The third path was never written, so it must be passed over
  // without an error.
  std::vector<DecodedName> names = {
      {raw_dir, "中文目录"}, {raw_file, "中文目录/测试文件.txt"}, {"missing/" + raw_dir, "missing/中文目录"}};
  ASSERT_TRUE(renameDecoded(Context::background(), scratch.path(), names).ok());
  EXPECT_EQ(testing::listNames(scratch.path(), true),
            (std::vector<std::string>{"ascii/", "ascii/keep.txt", "中文目录/", "中文目录/测试文件.txt"}));
  EXPECT_EQ(testing::readFile(scratch / "中文目录/测试文件.txt"), "hi");
}

TEST(RenameDecoded, RefusesATakenName) {
  Scratch scratch;
  const std::string raw = encode("说明.txt", "GB18030");
  testing::writeFile(scratch / raw, "legacy");
  testing::writeFile(scratch / "说明.txt", "unicode");
  Status s = renameDecoded(Context::background(), scratch.path(), {{raw, "说明.txt"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), msg::kDecodedNameTaken);
  // The refused rename must leave the file that already holds the decoded name untouched.
  EXPECT_EQ(testing::readFile(scratch / "说明.txt"), "unicode");
}

}  // namespace
}  // namespace tovrix
