// The command line's browsing commands end to end: list --tree, test, and
// extract --only on every route, against the real engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/messages.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::listTree;
using testing::Outcome;
using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

std::string fixture(const std::string& name) { return std::string(TOVRIX_TEST_DATA) + "/fixtures/rar/" + name; }

// Gives each test a small source tree under `dir/tree`, with non-ASCII names, nested folders and a
// link. Tests pack it into `dir` and run the command there, so archives and output folders are
// named by relative paths.
class BrowseCli : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir / "tree/文档/报告.txt", "report body");
    writeFile(dir / "tree/文档/草稿/初稿.txt", "draft");
    writeFile(dir / "tree/z.dat", std::string(5000, 'z'));
    // Large and meant to compress badly, so it makes up the bulk of each archive; the damage test
    // relies on that.
    writeFile(dir / "tree/other/noise.bin", testing::sampleBytes(200000));
    sh("ln -s ../z.dat " + quote(dir / "tree/文档/link"));
  }
  Outcome tovrix(const std::string& args, const std::string& input = "", const std::string& launcher = "") {
    return testing::runTovrix(dir, args, input, launcher);
  }
  // Runs inside the tree, so stored names start at its top and "../a.zip" lands in `dir`, outside
  // what is being packed.
  void pack(const std::string& command) { sh("cd " + quote(dir / "tree") + " && " + command); }
  Scratch dir;
  std::string z = quote(testing::realEnginePath());
};

TEST_F(BrowseCli, ListTreeShowsEveryEntryFolderByFolder) {
  pack("zip -qry ../a.zip .");
  Outcome listed = tovrix("list --tree a.zip");
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The 8 counts three folders, four files and the link. Within a folder, subfolders come before
  // the other entries, and the link's size is the length of its target text, "../z.dat".
  EXPECT_EQ(listed.out,
            "ZIP\t8\n"
            "other/\n"
            "  noise.bin\t200000\n"
            "文档/\n"
            "  草稿/\n"
            "    初稿.txt\t5\n"
            "  link ->\t8\n"
            "  报告.txt\t11\n"
            "z.dat\t5000\n");
  Outcome both = tovrix("list --tree --json a.zip");
  EXPECT_EQ(both.status, 2);
}

TEST_F(BrowseCli, TestSaysWholeOrDamagedWithTheExitStatus) {
  // 7-Zip needs -snl to store the link as a link; zip without -y stores a copy of the file it
  // leads to.
  pack("zip -qr ../a.zip . && tar czf ../a.tar.gz * && " + z + " a -snl -bd ../a.7z . >/dev/null");
  sh("cp " + quote(fixture("chinese.rar")) + " " + quote(dir / "c.rar"));
  Outcome whole = tovrix("test a.zip a.tar.gz a.7z c.rar");
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out, "a.zip：压缩包完好\na.tar.gz：压缩包完好\na.7z：压缩包完好\nc.rar：压缩包完好\n");

  for (const char* name : {"a.zip", "a.7z", "a.tar.gz"}) {
    // In the middle, inside the noise's compressed data, the bulk of each.
    sh("f=" + quote(dir / name) + "; printf 'XXXXXXXXXXXXXXXX' | dd of=\"$f\" bs=1 seek=$(( $(stat -c%s \"$f\") / 2 )) conv=notrunc 2>/dev/null");
  }
  // The whole c.rar stands between damaged archives, which shows that one failure does not stop
  // the rest, while the exit status still reports it. Good results go to standard output and bad
  // ones to standard error.
  Outcome damaged = tovrix("test a.zip c.rar a.7z a.tar.gz");
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.out, "c.rar：压缩包完好\n");
  EXPECT_NE(damaged.err.find("a.zip：压缩包已损坏：other/noise.bin\n"), std::string::npos) << damaged.err;
  EXPECT_NE(damaged.err.find("a.7z：压缩包已损坏"), std::string::npos) << damaged.err;
  // Only the archive's name is checked here, so the wording for a damaged compressed TAR is left
  // open.
  EXPECT_NE(damaged.err.find("a.tar.gz："), std::string::npos) << damaged.err;

  Outcome secret = tovrix("test -p " + quote(fixture("secret.rar")), "secret\n");
  EXPECT_EQ(secret.status, 0) << secret.err;
  Outcome wrong = tovrix("test -p " + quote(fixture("secret.rar")), "wrong\n");
  EXPECT_EQ(wrong.status, 1);
}

// The chosen entries, byte for byte, and nothing else, whichever route reads the archive.
TEST_F(BrowseCli, ExtractOnlyWritesTheChosenEntriesOnEveryRoute) {
  // Each case packs the same tree in another format; `launcher` is put before the command to set
  // the environment that picks the route.
  const struct {
    const char* name;
    std::string make;
    const char* launcher;
  } cases[] = {
      {"a.zip", "zip -qry ../a.zip .", ""},
      // Forced to the engine, a ZIP without links (zip follows them here).
      {"b.zip", "zip -qr ../b.zip .", "env TOVRIX_ZIP_ENGINE=1 "},
      {"a.tar", "tar cf ../a.tar *", ""},
      {"a.tar.gz", "tar czf ../a.tar.gz *", ""},
      {"a.tar.zst", "tar --zstd -cf ../a.tar.zst *", ""},
      {"a.7z", z + " a -snl -bd ../a.7z . >/dev/null", ""},
  };
  int run = 0;
  for (const auto& c : cases) {
    pack(c.make);
    // A new folder for each case, so that one route's output cannot pass for another's.
    const std::string out = "out" + std::to_string(run++);
    Outcome done = tovrix("extract --keep-folder -o " + out + " " + c.name + " --only 文档/草稿 z.dat", "", c.launcher);
    ASSERT_EQ(done.status, 0) << c.name << c.launcher << ": " << done.err;
    // The result folder's name is read back, not assumed, so the same check serves names such as
    // "a.tar.gz".
    const std::string result = dir / (out + "/" + testing::listNames(dir / out)[0]);
    // Choosing the folder 文档/草稿 brings its contents and its parent folder, but not the parent's
    // other entries, 报告.txt and link.
    EXPECT_EQ(listTree(result), (std::vector<std::string>{"z.dat 5000", "文档/", "文档/草稿/", "文档/草稿/初稿.txt 5"}))
        << c.name << c.launcher;
    EXPECT_EQ(readFile(result + "/文档/草稿/初稿.txt"), "draft");

    // A missing entry is named and nothing is written.
    Outcome missing = tovrix("extract -o none " + std::string(c.name) + " --only z.dat 文档/无此文件.txt", "", c.launcher);
    EXPECT_EQ(missing.status, 1) << c.name;
    EXPECT_EQ(missing.err, std::string(c.name) + "：压缩包中没有这一项：文档/无此文件.txt\n") << c.name;
    // z.dat does exist, so one missing name is enough to hold back the whole choice. All cases
    // share "none", and a file left by any of them would fail here.
    EXPECT_TRUE(testing::listNames(dir / "none").empty()) << c.name;
  }
}

TEST_F(BrowseCli, ExtractOnlyAChosenLinkNeedsItsTarget) {
  // The link leads to z.dat, inside the archive. Every extractor makes links
  // that resolve inside the result: chosen with its target the link is
  // made, alone it is refused, and nothing is published.
  pack("zip -qry ../a.zip . && tar cf ../a.tar * && " + z + " a -snl -bd ../a.7z . >/dev/null");
  for (const char* name : {"a.tar", "a.7z", "a.zip"}) {
    const std::string out = std::string("links-") + name;
    Outcome done = tovrix("extract --keep-folder -o " + out + " " + name + " --only 文档/link z.dat");
    ASSERT_EQ(done.status, 0) << name << ": " << done.err;
    // z.dat stays at the top and the link in 文档, so the relative target "../z.dat" still resolves
    // in the result.
    EXPECT_EQ(listTree(dir / (out + "/a")), (std::vector<std::string>{"z.dat 5000", "文档/", "文档/link -> ../z.dat"}))
        << name;
    Outcome alone = tovrix("extract -o alone " + std::string(name) + " --only 文档/link");
    EXPECT_EQ(alone.status, 1) << name;
    EXPECT_EQ(alone.err, std::string(name) + "：" + msg::kBadLink + "\n");
    EXPECT_TRUE(testing::listNames(dir / "alone").empty()) << name;
  }
}

TEST_F(BrowseCli, ExtractOnlyFromRarSetsEncryptedArchivesAndLegacyNames) {
  for (int i = 1; i <= 3; ++i) {
    // The volumes are copied under the ".partN.rar" naming, so the set has to be found by those
    // names.
    sh("cp " + quote(fixture("film.vol" + std::to_string(i) + ".rar")) + " " +
       quote(dir / ("film.part" + std::to_string(i) + ".rar")));
  }
  // Starts from the second volume: the command must find the first one itself. The outer "film" in
  // the result comes from the archive's name, the inner one is a stored folder.
  Outcome film = tovrix("extract --keep-folder -o f film.part2.rar --only film/readme.txt");
  ASSERT_EQ(film.status, 0) << film.err;
  EXPECT_EQ(listTree(dir / "f/film"), (std::vector<std::string>{"film/", "film/readme.txt 22"}));

  pack("zip -qr -P pw ../locked.zip .");
  Outcome locked = tovrix("extract -p --keep-folder -o l locked.zip --only z.dat", "pw\n");
  ASSERT_EQ(locked.status, 0) << locked.err;
  EXPECT_EQ(listTree(dir / "l/locked"), std::vector<std::string>{"z.dat 5000"});
  // Without -p no password is read, so the same archive fails with the request for one.
  EXPECT_EQ(tovrix("extract -o l2 locked.zip --only z.dat").err, "locked.zip：请输入解压密码\n");

  writeFile(dir / "gbk.zip", testing::rawZip({testing::RawZipEntry{testing::encodeText("中文目录/测试.txt", "GB18030"), "hello"},
                                              testing::RawZipEntry{"readme.txt", "ascii"}}));
  // A TAR whose names are stored in GBK: listed and chosen by the decoded names.
  sh("cd " + quote(dir.path()) + " && python3 -c \"import tarfile, io\n"
     "with tarfile.open('gbk.tar', 'w', format=tarfile.GNU_FORMAT, encoding='gbk') as t:\n"
     "  for name, data in (('中文目录/测试.txt', b'hello'), ('其他.txt', b'other')):\n"
     "    i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))\"");
  Outcome tree = tovrix("list --tree gbk.tar");
  ASSERT_EQ(tree.status, 0) << tree.err;
  // The TAR stores two files and no folder entry; the count of 3 includes the folder implied by
  // the path 中文目录/测试.txt.
  EXPECT_EQ(tree.out, "TAR · GBK\t3\n中文目录/\n  测试.txt\t5\n其他.txt\t5\n");
  Outcome tar = tovrix("extract --keep-folder -o gt gbk.tar --only 中文目录/测试.txt");
  ASSERT_EQ(tar.status, 0) << tar.err;
  EXPECT_EQ(listTree(dir / "gt/gbk"), (std::vector<std::string>{"中文目录/", "中文目录/测试.txt 5"}));

  // The chosen folder has no entry of its own in this ZIP either; it is matched as the leading
  // part of a decoded file name.
  Outcome legacy = tovrix("extract --keep-folder -o g gbk.zip --only 中文目录");
  ASSERT_EQ(legacy.status, 0) << legacy.err;
  EXPECT_EQ(listTree(dir / "g/gbk"), (std::vector<std::string>{"中文目录/", "中文目录/测试.txt 5"}));
  // The engine matches stored names only: such a choice is refused, never written empty.
  Outcome engine = tovrix("extract --keep-folder -o ge gbk.zip --only 中文目录", "", "env TOVRIX_ZIP_ENGINE=1 ");
  EXPECT_EQ(engine.status, 1);
  EXPECT_EQ(engine.err, std::string("gbk.zip：") + msg::kChosenUnsupported + "\n");
}

}  // namespace
}  // namespace tovrix
