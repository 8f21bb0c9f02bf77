// RAR end to end, on archives made once with RARLAB's rar (tests/fixtures/rar):
// volume sets from any volume, the old naming, encrypted headers, links,
// Chinese names and nested sets, through the command line and the engine
// the program ships with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "engine/engine.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::exists;
using testing::listNames;
using testing::quote;
using testing::readFile;
using testing::Outcome;
using testing::Scratch;
using testing::sh;


class Rar : public ::testing::Test {
 protected:
  // The film set is kept as film.volN.rar and used under its volume names.
  void SetUp() override {
    sh("cp " + quote(fixtures()) + "/*.rar " + quote(fixtures()) + "/old.r0? " + quote(dir.path()));
    for (const char* n : {"1", "2", "3"}) {
      sh("mv " + quote(dir / ("film.vol" + std::string(n) + ".rar")) + " " +
         quote(dir / ("film.part" + std::string(n) + ".rar")));
    }
  }

  static std::string fixtures() { return std::string(TOVRIX_TEST_DATA) + "/fixtures/rar"; }

  Outcome tovrix(const std::string& args, const std::string& input = "") {
    return testing::runTovrix(dir, args, input);
  }

  // Every file of `names` under `folder` has the bytes listed in contents.sha256.
  void expectContents(const std::string& folder, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      int status = testing::shStatus("cd " + quote(folder) + " && grep -F '  " + name + "' " +
                                     quote(fixtures() + "/contents.sha256") + " | sha256sum -c --quiet -");
      EXPECT_EQ(status, 0) << folder << "/" << name;
    }
  }

  Scratch dir;
};

TEST_F(Rar, VolumeSetFromItsSecondVolume) {
  Outcome grouped = tovrix("group film.part2.rar film.part3.rar");
  ASSERT_EQ(grouped.status, 0) << grouped.err;
  EXPECT_EQ(grouped.out, dir / "film.part1.rar\n");

  Outcome info = tovrix("info --json film.part2.rar");
  ASSERT_EQ(info.status, 0) << info.err;
  auto summary = nlohmann::json::parse(info.out);
  EXPECT_EQ(summary["format"], "RAR5");
  EXPECT_EQ(summary["volumes"], 3);
  EXPECT_EQ(summary["volumeBytes"], 20000 + 20000 + 5498);
  EXPECT_EQ(summary["count"], 2);
  EXPECT_EQ(summary["expanded"], 45000 + 22);

  Outcome listed = tovrix("list --json film.part2.rar");
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(nlohmann::json::parse(listed.out)["count"], 2);

  Outcome extracted = tovrix("extract -o out film.part2.rar");
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(extracted.out, dir / "out/film\n");
  expectContents(dir / "out", {"film/a.bin", "film/readme.txt"});
  EXPECT_EQ(listNames(dir / "out"), (std::vector<std::string>{"film"})) << "no work folder left behind";
}

TEST_F(Rar, OldNamingFromTheFirstNumberedVolume) {
  Outcome grouped = tovrix("group old.r01 old.r00");
  ASSERT_EQ(grouped.status, 0) << grouped.err;
  EXPECT_EQ(grouped.out, dir / "old.rar\n");
  Outcome extracted = tovrix("extract -o out old.r00");
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  expectContents(dir / "out", {"old/a.bin", "old/readme.txt"});
}

TEST_F(Rar, MissingVolumeIsNamed) {
  sh("rm " + quote(dir / "film.part2.rar"));
  for (const char* command : {"extract -o out film.part3.rar", "list film.part1.rar", "info film.part1.rar"}) {
    Outcome o = tovrix(command);
    EXPECT_EQ(o.status, 1) << command;
    EXPECT_NE(o.err.find("缺少分卷 film.part2.rar"), std::string::npos) << command << ": " << o.err;
  }
  EXPECT_FALSE(exists(dir / "out/film"));
}

// The engine opens the next volumes by the first one's spelling: a set
// spelled in two ways is one it cannot read, so it is named as incomplete
// before the engine runs, and a set in one spelling works in any case.
TEST_F(Rar, VolumesSpelledLikeTheFirst) {
  sh("cd " + quote(dir.path()) + " && mv film.part1.rar FILM.PART1.RAR && mv film.part2.rar FILM.PART2.RAR");
  Outcome mixed = tovrix("extract -o out FILM.PART1.RAR");
  EXPECT_EQ(mixed.status, 1);
  EXPECT_NE(mixed.err.find("缺少分卷 FILM.PART3.RAR"), std::string::npos) << mixed.err;
  EXPECT_FALSE(exists(dir / "out/FILM"));
  sh("cd " + quote(dir.path()) + " && mv film.part3.rar FILM.PART3.RAR");
  Outcome upper = tovrix("extract -o out FILM.PART2.RAR");
  ASSERT_EQ(upper.status, 0) << upper.err;
  EXPECT_EQ(upper.out, dir / "out/film\n");  // the set's one folder, by its own name
  expectContents(dir / "out", {"film/a.bin", "film/readme.txt"});
}

TEST_F(Rar, EncryptedHeaders) {
  static const struct {
    const char* args;
    const char* input;
    const char* message;
  } cases[] = {
      {"", "", "请输入解压密码"},
      {"-p", "wrong\n", "请检查解压密码"},
  };
  for (const auto& c : cases) {
    for (std::string command : {"list", "extract -o out"}) {
      Outcome o = tovrix(command + " " + c.args + " secret.rar", c.input);
      EXPECT_EQ(o.status, 1) << command << " " << c.args;
      EXPECT_EQ(o.err, std::string("secret.rar：") + c.message + "\n") << command << " " << c.args;
    }
  }
  EXPECT_FALSE(exists(dir / "out/secret"));

  Outcome listed = tovrix("list -p --json secret.rar", "secret\n");
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto rows = nlohmann::json::parse(listed.out)["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "note.txt");
  EXPECT_EQ(rows[0]["locked"], true);

  Outcome extracted = tovrix("extract -p -o out secret.rar", "secret\n");
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  expectContents(dir / "out", {"note.txt"});
}

TEST_F(Rar, LinkLeadingOutIsRefusedWithNothingWritten) {
  for (const char* command : {"list link.rar", "extract -o out link.rar"}) {
    Outcome o = tovrix(command);
    EXPECT_EQ(o.status, 1) << command;
    EXPECT_EQ(o.err, "link.rar：压缩包包含越界、循环或失效链接，已停止解压\n") << command;
  }
  EXPECT_EQ(listNames(dir / "out"), std::vector<std::string>{});
  EXPECT_FALSE(exists(dir.path() + "/../outside.txt"));
}

TEST_F(Rar, ChineseNamesComeOutIntact) {
  Outcome listed = tovrix("list --json chinese.rar");
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(nlohmann::json::parse(listed.out)["rows"][0]["name"], "资料/说明文档.txt");
  Outcome extracted = tovrix("extract -o out chinese.rar");
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  expectContents(dir / "out", {"资料/说明文档.txt"});
}

TEST_F(Rar, DeepJobUnpacksAVolumeSetInsideAZip) {
  sh("cd " + quote(dir.path()) + " && zip -q -0 bundle.zip film.part1.rar film.part2.rar film.part3.rar");
  Outcome o = tovrix("extract --deep -o out bundle.zip");
  ASSERT_EQ(o.status, 0) << o.err;
  expectContents(dir / "out/bundle", {"film/a.bin", "film/readme.txt"});
}

TEST_F(Rar, AnEngineWithoutRarSaysSo) {
  // Debian's own build of the engine has no RAR codecs.
  Engine system{"/usr/bin/7zz"};
  ASSERT_FALSE(system.readsRar(Context::background()));
  ASSERT_TRUE(testing::realEngine().readsRar(Context::background()));
  const std::string sentence = "当前的 7-Zip 引擎不支持 RAR 格式，请使用随 Tovrix 提供的完整引擎（程序目录下的 engine/7zz）";
  Listing listing;
  Status listed = system.list(Context::background(), dir / "film.part1.rar", "", &listing);
  EXPECT_EQ(listed.ok() ? "" : listed.text(), sentence);

  // The signature decides, not the name: a RAR named .zip, and a damaged ZIP named .rar.
  sh("cp " + quote(dir / "chinese.rar") + " " + quote(dir / "disguised.zip"));
  testing::writeFile(dir / "broken.rar", "PK\x03\x04 not really");
  Status disguised = system.list(Context::background(), dir / "disguised.zip", "", &listing);
  EXPECT_EQ(disguised.ok() ? "" : disguised.text(), sentence);
  Status broken = system.list(Context::background(), dir / "broken.rar", "", &listing);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.text(), sentence);

  Job job;
  job.mode = JobMode::kExtract;
  job.file = dir / "chinese.rar";
  job.folder = dir.path();
  auto executed = system.execute(Context::background(), nullptr, job);
  EXPECT_EQ(executed.ok() ? "" : executed.error().text(), sentence);
  EXPECT_FALSE(exists(dir / "chinese"));
}

}  // namespace
}  // namespace tovrix
