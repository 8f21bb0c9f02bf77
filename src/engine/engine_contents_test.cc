/*
 * Runs Engine::inspect on archives made on the spot by tar, lz4, gzip, 7zz, xorriso and split, and
 * checks the Listing that comes back. A test that needs a source builds it in `dir`, calls the
 * fixture's inspect(), which supplies a background context and an empty third argument, and then
 * looks at the rows, counts or format. TMPDIR is process-wide state: SetUp points it at `tmp`
 * before the test body, and TearDown checks that folder and then clears the variable.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "engine/engine.h"
#include "sys/file.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::listNames;
using testing::quote;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

// Inspection builds its temporary folders in TMPDIR: point it at a folder of
// our own so the test can see that nothing stays behind.
class Inspect : public ::testing::Test {
 protected:
  void SetUp() override {
    // The marker gives TearDown a known list to compare with: exactly this one name.
    writeFile(tmp / ".keep", "");
    setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    EXPECT_EQ(listNames(tmp.path()), std::vector<std::string>{".keep"}) << "temporary folders left behind";
    unsetenv("TMPDIR");
  }
  Status inspect(const std::string& path, Listing* out) {
    return engine.inspect(Context::background(), path, "", out);
  }
  Scratch dir;
  Scratch tmp;
  Engine engine = testing::realEngine();
};

TEST_F(Inspect, RelativePathIsRefused) {
  Listing out;
  Status s = inspect("data.zip", &out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "请选择本地文件");
}

TEST_F(Inspect, CompressedTarShowsTheTarEntriesUnderTheOuterFormat) {
  writeFile(dir / "data/a.txt", "a");
  writeFile(dir / "data/b.txt", "bb");
  sh("cd " + quote(dir.path()) + " && tar czf data.tar.gz data && cp data.tar.gz data.tgz && tar cf data.tar data &&"
     " lz4 -q data.tar data.tar.lz4");
  static const struct {
    const char* name;
    const char* format;
  } cases[] = {{"data.tar.gz", "TAR + GZIP"}, {"data.tgz", "TAR + GZIP"}, {"data.tar.lz4", "TAR + LZ4"}};
  for (const auto& c : cases) {
    Listing out;
    Status s = inspect(dir / c.name, &out);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.text();
    EXPECT_EQ(out.format, c.format) << c.name;
    // The folder `data` is a row of its own, so two files give three rows.
    EXPECT_EQ(out.count, 3) << c.name;
    ASSERT_EQ(out.rows.size(), 3u) << c.name;
    std::vector<std::string> names;
    for (const auto& row : out.rows) names.push_back(row.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"data", "data/a.txt", "data/b.txt"})) << c.name;
  }
}

TEST_F(Inspect, PlainStreamShowsOneRow) {
  writeFile(dir / "photo", "pixels");
  sh("gzip " + quote(dir / "photo"));
  Listing out;
  ASSERT_TRUE(inspect(dir / "photo.gz", &out).ok());
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.rows[0].name, "photo");
}

TEST_F(Inspect, SecondVolumeListsTheWholeSet) {
  writeFile(dir / "src/r.bin", testing::sampleBytes(250000));
  // Stored without compression, 250000 bytes in volumes of 102400 make three files, so .002 is
  // neither the first nor the last.
  sh("cd " + quote(dir / "src") + " && 7zz a -bso0 -bsp0 -mx=0 -v100k ../set.7z r.bin");
  Listing out;
  Status s = inspect(dir / "set.7z.002", &out);
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(out.count, 1);
  EXPECT_EQ(out.total, 250000u);
}

TEST_F(Inspect, RawSplitAndDiscImageAreBuiltInTheTemporaryFolder) {
  writeFile(dir / "iso/readme.txt", "on the disc");
  sh("xorriso -as mkisofs -quiet -o " + quote(dir / "disc.iso") + " " + quote(dir / "iso") + " 2>/dev/null");
  // The same image as raw 2352-byte Mode 1 sectors.
  std::string iso = testing::readFile(dir / "disc.iso");
  std::string bin;
  for (size_t i = 0; i < iso.size(); i += 2048) {
    // The length is passed because the bytes begin with a NUL, at which a plain literal would end.
    // These 16 bytes, 2048 of data and 288 zeros make one sector of 2352.
    bin += std::string("\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x02\x00\x01", 16);
    bin += iso.substr(i, 2048);
    bin += std::string(288, '\0');
  }
  writeFile(dir / "game.bin", bin);
  writeFile(dir / "game.cue", "FILE \"game.bin\" BINARY\n");
  sh("cd " + quote(dir.path()) + " && split -b 100000 -d -a 3 disc.iso disc.iso.part && ls disc.iso.part* > /dev/null");
  // split counts from 000 here, so part001 is the second piece and the set has to be found from
  // its middle.
  for (const char* name : {"game.cue", "disc.iso.part001"}) {
    Listing out;
    Status s = inspect(dir / name, &out);
    ASSERT_TRUE(s.ok()) << name << ": " << s.text();
    bool found = false;
    for (const auto& row : out.rows) found = found || row.name == "readme.txt";
    EXPECT_TRUE(found) << name;
  }
}

}  // namespace
}  // namespace tovrix
