// No folder inside a folder: a result that holds one file or folder is
// published as that entry itself, on every route, unless the job keeps the
// folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/engine.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

class SmartFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    sh("mkdir -p " + quote(dir / "src"));
    const std::string rar = std::string(TOVRIX_TEST_DATA) + "/fixtures/rar";
    for (const char* n : {"1", "2", "3"}) {
      sh("cp " + quote(rar + "/film.vol" + n + ".rar") + " " + quote(dir / (std::string("src/film.part") + n + ".rar")));
    }
    writeFile(dir / "src/d/a.txt", "alpha");
    writeFile(dir / "src/d/b.txt", "beta");
    writeFile(dir / "src/a.txt", "alone");
    writeFile(dir / "src/report.txt", "report");
    writeFile(dir / "src/inner/d2/c.txt", "inner");
    writeFile(dir / "src/media/photos/p.jpg", "jpeg");
    writeFile(dir / "src/media/notes.txt", "notes");
    sh("cd " + quote(dir / "src") + " && zip -qr folder.zip d && zip -q file.zip a.txt && zip -q several.zip d/a.txt a.txt" +
       " && " + quote(testing::realEnginePath()) + " a -bd -bso0 folder.7z d && tar czf folder.tar.gz d" +
       " && gzip -k report.txt && (cd inner && zip -qr ../inner.zip d2) && zip -q outer.zip inner.zip" +
       " && (cd media && zip -qr ../media.zip photos notes.txt) && mkdir l && ln -s . l/here && zip -qry link.zip l");
  }

  Result<std::string> extract(const std::string& file, const std::string& folder, bool keep = false) {
    Job job;
    job.mode = JobMode::kExtract;
    job.file = dir / ("src/" + file);
    job.folder = folder;
    job.keepFolder = keep;
    job.deep = file == "outer.zip";
    job.media = file == "media.zip";
    return testing::realEngine().execute(Context::background(), nullptr, job);
  }

  Scratch dir;
};

TEST_F(SmartFolders, ALoneEntryIsPublishedByItselfOnEveryRoute) {
  static const struct {
    const char* file;
    const char* published;  // inside the destination
    const char* inside;     // a file below what was published, and its text
    const char* text;
  } cases[] = {
      {"folder.zip", "d", "a.txt", "alpha"},             // in-process ZIP, one folder
      {"file.zip", "a.txt", "", "alone"},                 // in-process ZIP, one file
      {"several.zip", "several", "d/a.txt", "alpha"},     // several entries: the archive's folder
      {"folder.7z", "d", "b.txt", "beta"},                // the engine
      {"film.part2.rar", "film", "readme.txt", nullptr},  // a RAR volume set from any volume
      {"folder.tar.gz", "d", "a.txt", "alpha"},           // the one-pass TAR reader
      {"report.txt.gz", "report.txt", "", "report"},      // a single stream
      {"outer.zip", "d2", "c.txt", "inner"},              // a deep job: the final tree decides
      {"media.zip", "photos", "p.jpg", "jpeg"},           // a media job: what is kept decides
      {"link.zip", "l", "here", nullptr},                 // a lone folder, links and all
  };
  for (const auto& c : cases) {
    const std::string dest = dir / (std::string("out-") + c.file);
    sh("mkdir -p " + quote(dest));
    auto published = extract(c.file, dest);
    ASSERT_TRUE(published.ok()) << c.file << ": " << published.error().text();
    EXPECT_EQ(*published, dest + "/" + c.published) << c.file;
    EXPECT_EQ(testing::listNames(dest), std::vector<std::string>{c.published}) << c.file << ": nothing else";
    std::string below = std::string(c.inside).empty() ? *published : *published + "/" + c.inside;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(below))) << c.file << ": " << below;
    if (c.text) {
      EXPECT_EQ(readFile(below), c.text) << c.file;
    }
  }
}

TEST_F(SmartFolders, ALoneLinkKeepsItsFolder) {
  // A link alone must lead somewhere inside to pass at all: here, to the
  // folder it stands in. Moved out of that folder, it would lead elsewhere.
  sh("mkdir -p " + quote(dir / "out") + " && cd " + quote(dir / "src") + " && mkdir solo && ln -s . solo/x" +
     " && cd solo && zip -qy ../solo.zip x");
  auto published = extract("solo.zip", dir / "out");
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_EQ(*published, dir / "out/solo") << "the link stays inside the folder named after the archive";
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "out/solo/x"));
}

TEST_F(SmartFolders, ATakenNameGetsTheNextFreeNumber) {
  sh("mkdir -p " + quote(dir / "out/d") + " && touch " + quote(dir / "out/a.txt") + " " + quote(dir / "out/a (1).txt") +
     " && touch " + quote(dir / "out/report.txt"));
  static const struct {
    const char* file;
    const char* published;
  } cases[] = {
      {"folder.zip", "d (1)"},
      {"folder.tar.gz", "d (2)"},
      {"file.zip", "a (2).txt"},
      {"report.txt.gz", "report (1).txt"},
  };
  for (const auto& c : cases) {
    auto published = extract(c.file, dir / "out");
    ASSERT_TRUE(published.ok()) << c.file << ": " << published.error().text();
    EXPECT_EQ(*published, dir / (std::string("out/") + c.published)) << c.file;
  }
}

TEST_F(SmartFolders, KeepingTheFolderPublishesItAsBefore) {
  static const struct {
    const char* file;
    const char* inside;
  } cases[] = {
      {"folder.zip", "folder/d/a.txt"},
      {"file.zip", "file/a.txt"},
      {"folder.tar.gz", "folder/d/a.txt"},
      {"report.txt.gz", "report.txt/report.txt"},
  };
  for (const auto& c : cases) {
    const std::string dest = dir / (std::string("kept-") + c.file);
    sh("mkdir -p " + quote(dest));
    auto published = extract(c.file, dest, true);
    ASSERT_TRUE(published.ok()) << c.file << ": " << published.error().text();
    EXPECT_TRUE(testing::exists(dest + "/" + c.inside)) << c.file;
  }
}

}  // namespace
}  // namespace tovrix
