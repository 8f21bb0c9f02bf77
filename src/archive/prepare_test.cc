/*
 * Follows a split set through its two steps: resolveVolumes collects the numbered pieces beside a
 * picked file, and Volumes::prepare joins them into one file in another folder or, when there are
 * no pieces, converts a disc image. The first test compares the sets found with a table; the
 * fixture tests run prepare on real files, including refusals and joins that stop halfway. A
 * failed join can leave its output behind, so the removals between the steps matter.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"
#include "archive/volumes.h"
#include "base/paths.h"

namespace tovrix {
namespace {

using testing::listNames;
using testing::quote;
using testing::readFile;
using testing::makeFiles;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

// Spelled out and compared whole, so a new wording of these messages has to be entered here too.
constexpr const char* kDuplicatePiece = "同一分卷有多个文件，请检查编号";
constexpr const char* kNoJoinSpace = "合并分卷的临时空间不足";
constexpr const char* kBadPieceName = "分卷文件名无效";


// Numbers are checked from 1, or from 0 when a piece 0 exists, up to the highest found: 0 and 1
// are complete, while 2 and 3 alone lack x.part1. With 01, 02 and 04 the message names part3,
// without the padding.
TEST(RawVolumes, FindsEveryPieceOfTheSet) {
  static const struct {
    const char* name;
    std::vector<std::string> files;
    const char* pick;
    std::vector<std::string> raw;  // expected pieces; first is raw[0], or the pick when empty
    const char* title;
    const char* problem;
  } cases[] = {
      {"three pieces", {"video.mkv.part1", "video.mkv.part2", "video.mkv.part3", "video.mkv"}, "video.mkv.part2",
       {"video.mkv.part1", "video.mkv.part2", "video.mkv.part3"}, "video", ""},
      {"split pieces", {"backup.zip.split001", "backup.zip.split002"}, "backup.zip.split002",
       {"backup.zip.split001", "backup.zip.split002"}, "backup", ""},
      {"numbered from 0", {"x.part0", "x.part1"}, "x.part1", {"x.part0", "x.part1"}, "x", ""},
      {"pieces 2 and 3 only", {"x.part2", "x.part3"}, "x.part3", {}, "x", "缺少分卷 x.part1"},
      {"missing piece named plainly", {"video.mkv.part01", "video.mkv.part02", "video.mkv.part04"},
       "video.mkv.part01", {}, "video", "缺少分卷 video.mkv.part3"},
      {"same number twice", {"x.part1", "x.part01"}, "x.part1", {}, "x", kDuplicatePiece},
      {"other word is another set", {"x.part1", "x.split2"}, "x.part1", {"x.part1"}, "x", ""},
      {"other word picked", {"x.part1", "x.split2"}, "x.split2", {}, "x", "缺少分卷 x.split1"},
      {"word and stem compared ignoring case", {"X.PART1", "x.part2"}, "x.part2", {"X.PART1", "x.part2"}, "x",
       ""},
      {"optional dot before the number", {"x.part.1", "x.part2"}, "x.part2", {"x.part.1", "x.part2"}, "x", ""},
      {"a folder is no piece", {"x.part1", "x.part2/", "x.part3"}, "x.part1", {}, "x", "缺少分卷 x.part2"},
      {"a link is no piece", {"x.part1@x.part2", "x.part2"}, "x.part2", {}, "x", "缺少分卷 x.part1"},
  };
  for (const auto& c : cases) {
    Scratch folder;
    makeFiles(folder, c.files);
    Volumes v = resolveVolumes(folder / c.pick);
    std::vector<std::string> raw;
    int64_t bytes = 0;
    for (const auto& r : c.raw) {
      raw.push_back(folder / r);
      // Holds only while makeFiles gives a file as many bytes as its name has: x.part0 and x.part1
      // make 7 + 7 = 14.
      bytes += int64_t(r.size());
    }
    EXPECT_EQ(v.problem, c.problem) << c.name;
    EXPECT_EQ(v.title, c.title) << c.name;
    // rawVolumes starts with the picked path and replaces it by the lowest piece only once the set
    // is complete.
    EXPECT_EQ(v.first, raw.empty() ? folder / c.pick : raw.front()) << c.name;
    EXPECT_EQ(v.count, int(raw.size())) << c.name;
    if (!*c.problem) {
      EXPECT_EQ(v.raw, raw) << c.name;
      EXPECT_EQ(v.bytes, bytes) << c.name;
    }
  }
}

class PrepareTest : public ::testing::Test {
 protected:
  // An empty layout is enough for joins, since prepare uses it only when there are no raw pieces.
  Result<std::string> prepare(const Volumes& v, const Context& ctx = Context::background()) {
    return v.prepare(ctx, input_.path(), DiscLayout{});
  }

  Scratch source_;
  Scratch input_;
};

TEST_F(PrepareTest, JoinsPiecesByteForByte) {
  // Cut at 2,000,000 bytes, this gives two full pieces and a last one of 1,500,000.
  std::string original = testing::sampleBytes(5'500'000, 3);
  writeFile(source_ / "video.mkv", original);
  // Pieces cut by the real split tool: video.mkv.part1 ... video.mkv.part3.
  sh("cd " + quote(source_.path()) + " && split -b 2000000 --numeric-suffixes=1 -a 1 video.mkv video.mkv.part");
  Volumes v = resolveVolumes(source_ / "video.mkv.part3");
  ASSERT_EQ(v.problem, "");
  ASSERT_EQ(v.count, 3);
  EXPECT_EQ(v.bytes, int64_t(original.size()));
  auto joined = prepare(v);
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  EXPECT_EQ(*joined, input_ / "video.mkv");
  EXPECT_TRUE(readFile(*joined) == original);
  EXPECT_EQ(listNames(input_.path()), std::vector<std::string>{"video.mkv"});
}

TEST_F(PrepareTest, RefusesStemsThatAreNoPlainName) {
  // Without ".part1" the stems are ".." and ".", which name folders and cannot be the joined file.
  std::vector<const char*> names = {"...part1", "..part1"};
  if (kWindowsNameRules) names.insert(names.end(), {"CON.part1", "con.txt.part1", "LPT1.part1", "a:b.part1"});
  for (const char* name : names) {
    Scratch folder;
    writeFile(folder / name, "piece");
    Volumes v = resolveVolumes(folder / name);
    ASSERT_EQ(v.count, 1) << name;
    auto joined = v.prepare(Context::background(), input_.path(), DiscLayout{});
    ASSERT_FALSE(joined.ok()) << name;
    EXPECT_EQ(joined.error().text(), kBadPieceName) << name;
    // The name is checked before the output is created, so a refusal leaves nothing to remove.
    EXPECT_TRUE(listNames(input_.path()).empty()) << name;
  }
}

TEST_F(PrepareTest, FailuresBeforeAndDuringTheJoin) {
  makeFiles(source_, {"x.part1", "x.part2"});
  Volumes v = resolveVolumes(source_ / "x.part1");
  ASSERT_EQ(v.count, 2);

  // More bytes than any volume has free: refused before anything is written.
  Volumes huge = v;
  huge.bytes = INT64_MAX;
  auto joined = prepare(huge);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().text(), kNoJoinSpace);
  EXPECT_TRUE(listNames(input_.path()).empty());

  // The output is created before the copying notices the cancelled context, so an empty x remains.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  joined = prepare(v, ctx);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(readFile(input_ / "x"), "");
  // Has to go before the next join, because createNew fails on a name that exists.
  ASSERT_EQ(unlink((input_ / "x").c_str()), 0);

  // v still lists this piece: x.part1 is copied first, then opening x.part2 fails and the partial
  // x stays.
  ASSERT_EQ(unlink((source_ / "x.part2").c_str()), 0);
  joined = prepare(v);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().text(), "找不到文件或文件夹：" + source_ / "x.part2");
  ASSERT_EQ(unlink((input_ / "x").c_str()), 0);

  writeFile(input_ / "x", "taken");
  joined = prepare(v);
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().kind(), ErrorKind::kAlreadyExists);
  EXPECT_EQ(readFile(input_ / "x"), "taken");
}

TEST_F(PrepareTest, DiscLayoutWithoutPiecesIsConverted) {
  writeFile(source_ / "tree/readme.txt", "on the disc\n");
  sh("xorriso -as mkisofs -quiet -o " + quote(source_ / "x.iso") + " " + quote(source_ / "tree") + " 2>/dev/null");
  std::string iso = readFile(source_ / "x.iso");
  // An NRG-like image: 150 sectors of pregap before the ISO image.
  writeFile(source_ / "game.nrg", std::string(150 * 2048, '\0') + iso);
  // The name carries no piece number, so raw stays empty and prepare takes the conversion branch.
  Volumes v = resolveVolumes(source_ / "game.nrg");
  ASSERT_TRUE(v.raw.empty());
  auto layout = disc(v.first);
  ASSERT_TRUE(layout.ok()) << layout.error().text();
  ASSERT_EQ(layout->kind, "NRG");
  auto prepared = v.prepare(Context::background(), input_.path(), *layout);
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  EXPECT_EQ(*prepared, input_ / "game.iso");
  // The 150 * 2048 = 307,200 bytes of pregap must be gone and nothing else changed.
  EXPECT_TRUE(readFile(*prepared) == iso);
}

}  // namespace
}  // namespace tovrix
