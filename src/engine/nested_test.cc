/*
 * Builds small archives with shell tools in a scratch folder, runs the engine over them and
 * compares the published tree, or the exact error text, with the expected one. The fixture turns a
 * few flags into a job and sends it through Engine::execute, so the depth limit, the shared
 * budget, the removal of unpacked archives and the media filter are met as a front end would meet
 * them. Jobs sent through the fixture publish into one `out` folder, so a later listing in the
 * same test also shows earlier results. The tests at the end call mediaFile and chargeWrittenSizes
 * directly.
 */
#include "engine/nested.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "base/paths.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::listNames;
using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

// gtest constructs a new fixture object for each test, so what one test leaves in `dir` cannot
// change the listings of another.
class Nested : public ::testing::Test {
 protected:
  Result<std::string> extract(const std::string& file, bool deep, bool media = false,
                              const std::string& password = "") {
    Job job;
    job.keepFolder = true;  // the layers' trees are compared inside the published folder
    job.mode = JobMode::kExtract;
    job.file = file;
    job.folder = dir / "out";
    job.deep = deep;
    job.media = media;
    job.password = password;
    return engine.execute(Context::background(), nullptr, job);
  }
  // Zips `what` (names inside `from`) into `archive`.
  void zip(const std::string& from, const std::string& archive, const std::string& what) {
    // `what` goes to the shell unquoted, so it can carry several names or an option ("inner.txt
    // second.txt", "-y ."), but a name with spaces would be split. The parent of `archive` is
    // created here, while `from` must exist already. zip adds to an archive that is already there
    // instead of replacing it.
    sh("mkdir -p " + quote(std::string(dirName(archive))) + " && cd " + quote(from) + " && zip -qr " + quote(archive) +
       " " + what);
  }
  // The marker file brings `out` into being and gives a failed job something exact to be compared
  // with: a listing of just ".keep" shows that nothing was published.
  void SetUp() override { writeFile(dir / "out/.keep", ""); }

  Scratch dir;
  Engine engine = testing::realEngine();
};

TEST_F(Nested, DeepJobUnpacksArchivesAndKeepsVolumeSets) {
  writeFile(dir / "a/inner.txt", "from a");
  zip(dir / "a", dir / "top/a.zip", "inner.txt");
  writeFile(dir / "b/big.bin", testing::sampleBytes(250000));
  // Stored without compression, 250000 bytes in volumes of 100k (102400 bytes) fill two volumes
  // and part of a third, which gives the three names expected below.
  sh("cd " + quote(dir / "b") + " && 7zz a -bso0 -bsp0 -mx=0 -v100k " + quote(dir / "top/b.7z") + " big.bin");
  writeFile(dir / "top/plain.txt", "plain");
  zip(dir / "top", dir / "outer.zip", ".");

  auto shallow = extract(dir / "outer.zip", false);
  ASSERT_TRUE(shallow.ok()) << shallow.error().text();
  EXPECT_EQ(listNames(*shallow),
            (std::vector<std::string>{"a.zip", "b.7z.001", "b.7z.002", "b.7z.003", "plain.txt"}));

  auto deep = extract(dir / "outer.zip", true);
  ASSERT_TRUE(deep.ok()) << deep.error().text();
  // a.zip is gone because unpackChildren removes an unpacked archive whose set has at most one
  // volume. The three volumes of b.7z count as a set and stay beside the one folder "b" they were
  // unpacked into.
  EXPECT_EQ(listNames(*deep),
            (std::vector<std::string>{"a", "b", "b.7z.001", "b.7z.002", "b.7z.003", "plain.txt"}));
  EXPECT_EQ(readFile(*deep + "/a/inner.txt"), "from a");
  EXPECT_EQ(readFile(*deep + "/b/big.bin"), readFile(dir / "b/big.bin"));
}

// A link stored beside an inner archive still leads to it once the archive
// has been unpacked into its folder: the archive stays when a link, or a
// chain of them, leads to it; one that no link names goes as before.
TEST_F(Nested, AnArchiveALinkLeadsToStaysBesideItsFolder) {
  // Two files each, so that each archive's result is a folder.
  writeFile(dir / "a/inner.txt", "from a");
  writeFile(dir / "a/second.txt", "second");
  zip(dir / "a", dir / "top/a.zip", "inner.txt second.txt");
  zip(dir / "a", dir / "top/sub/c.zip", "inner.txt second.txt");
  zip(dir / "a", dir / "top/b.zip", "inner.txt second.txt");
  // Three ways to reach an archive: latest.zip leads straight to a.zip, chain leads there through
  // latest.zip, and sub/up climbs out of its folder to b.zip. linkedFiles resolves them to two
  // targets, a.zip and b.zip.
  sh("cd " + quote(dir / "top") + " && ln -s a.zip latest.zip && ln -s latest.zip chain && ln -s ../b.zip sub/up");
  // -y stores the links as links; without it zip would store the contents they lead to, and the
  // result would hold no link to test.
  sh("cd " + quote(dir / "top") + " && zip -qry " + quote(dir / "outer.zip") + " .");

  auto deep = extract(dir / "outer.zip", true);
  ASSERT_TRUE(deep.ok()) << deep.error().text();
  EXPECT_EQ(listNames(*deep), (std::vector<std::string>{"a", "a.zip", "b", "b.zip", "chain", "latest.zip", "sub"}));
  EXPECT_EQ(listNames(*deep + "/sub"), (std::vector<std::string>{"c", "up"})) << "no link leads to c.zip";
  for (const char* link : {"latest.zip", "chain", "sub/up"}) {
    EXPECT_TRUE(testing::exists(*deep + "/" + link)) << link;
    // Reading goes through the link, so an archive removed despite its link would show up here as
    // a link with no content behind it.
    std::string target = readFile(*deep + "/" + link);
    EXPECT_FALSE(target.empty()) << link << " leads nowhere";
  }
  EXPECT_EQ(readFile(*deep + "/a/inner.txt"), "from a");
  EXPECT_EQ(readFile(*deep + "/b/inner.txt"), "from a");
}

TEST_F(Nested, NestedFailureNamesTheArchive) {
  writeFile(dir / "s/secret.txt", "s");
  sh("mkdir " + quote(dir / "t") + " && cd " + quote(dir / "s") + " && zip -q -P other " + quote(dir / "t/locked.zip") +
     " secret.txt");
  zip(dir / "t", dir / "outer.zip", "locked.zip");
  auto out = extract(dir / "outer.zip", true);
  ASSERT_FALSE(out.ok());
  // The name comes from the layer that started the nested job, the rest from the inner error,
  // which asks for a password because the job carries none.
  EXPECT_EQ(out.error().text(), "locked.zip 解压失败：请输入解压密码");
  // The outer archive was readable, yet its contents are not published either: a failure in a
  // nested layer fails the whole job.
  EXPECT_EQ(listNames(dir / "out"), std::vector<std::string>{".keep"});
}

// Builds layer0.zip holding layer1.zip holding ... layer<n>.zip holding a file.
std::string nestedZips(const Scratch& dir, int n) {
  std::string work = dir / ("nest" + std::to_string(n));
  writeFile(work + "/core.txt", "core");
  std::string inner = "core.txt";
  // Works from the inside out, and removes what it has just packed so that one archive is left at
  // the end. For n = 1, layer1.zip takes core.txt, then layer0.zip takes layer1.zip.
  for (int i = n; i >= 0; --i) {
    std::string name = "layer" + std::to_string(i) + ".zip";
    sh("cd " + quote(work) + " && zip -q " + quote(name) + " " + quote(inner) + " && rm " + quote(inner));
    inner = name;
  }
  return work + "/layer0.zip";
}

TEST_F(Nested, SixLayersAtMost) {
  // layer0 (the page's archive) holds five more layers: six in all.
  auto six = extract(nestedZips(dir, 5), true);
  // layer5.zip is extracted at depth 5, which equals kMaxNestedDepth, but it holds no further
  // archive, and the depth check needs a candidate to fail.
  ASSERT_TRUE(six.ok()) << six.error().text();
  EXPECT_EQ(readFile(*six + "/layer1/layer2/layer3/layer4/layer5/core.txt"), "core");

  auto seven = extract(nestedZips(dir, 6), true);
  ASSERT_FALSE(seven.ok());
  // The limit is hit inside layer5.zip at depth 5, where layer6.zip is found. On the way back the
  // layers above put the name of their child in front, from layer5.zip out to layer1.zip, hence
  // five prefixes.
  EXPECT_EQ(seven.error().text(),
            "layer1.zip 解压失败：layer2.zip 解压失败：layer3.zip 解压失败：layer4.zip 解压失败：layer5.zip "
            "解压失败：超过 6 层解压限制，请分次处理");
}

TEST_F(Nested, BudgetAllows128Archives) {
  writeFile(dir / "one/f.txt", "f");
  zip(dir / "one", dir / "one.zip", "f.txt");
  sh("mkdir " + quote(dir / "many"));
  for (int i = 0; i < 128; ++i) sh("cp " + quote(dir / "one.zip") + " " + quote(dir / ("many/n" + std::to_string(i) + ".zip")));
  zip(dir / "many", dir / "many.zip", ".");
  auto out = extract(dir / "many.zip", true);
  ASSERT_FALSE(out.ok()) << "the page's archive and 128 nested ones are 129";
  // The outer archive takes one of the 128, which leaves 127 for the layer. In name order n99.zip
  // sorts last, after n98.zip and far after n127.zip, so it is the 128th nested archive and the
  // one named in the error.
  EXPECT_EQ(out.error().text(), "n99.zip 解压失败：超过多层解压限制（最多 128 个包、10 万项、32 GB）");
  // The old many.zip has to go too: zip would update it in place and keep its n0.zip entry. What
  // remains is 127 nested archives and the outer one, exactly 128.
  sh("rm " + quote(dir / "many/n0.zip") + " " + quote(dir / "many.zip"));
  zip(dir / "many", dir / "many.zip", ".");
  ASSERT_TRUE(extract(dir / "many.zip", true).ok());
}

// A small bomb: nine copies of an archive of 12,000 empty files, 108,000
// entries where a deep job allows 100,000. The layer is charged whole before
// any copy is extracted, so the job stops at the budget on a volume with
// room for fewer files than one copy and a half holds: nothing of the
// copies is written, nothing is left.
TEST_F(Nested, LayerPassingTheBudgetStopsBeforeItIsWritten) {
  // Two extracted copies would need more than 24,000 inodes, over the 20,000 here, so extracting
  // before the whole layer is charged would fail for lack of room and not with the budget's
  // message.
  testing::SmallVolume volume("size=256m,nr_inodes=20000");
  if (!volume.mounted()) GTEST_SKIP() << volume.why();
  sh("mkdir -p " + quote(dir / "leaf/files") + " && cd " + quote(dir / "leaf/files") +
     " && seq 1 12000 | xargs touch && cd .. && zip -qr0 ../leaf.zip files && mkdir ../top && cd ../top" +
     " && for i in 1 2 3 4 5 6 7 8 9; do cp ../leaf.zip copy$i.zip; done && zip -q0 ../bomb.zip copy*.zip");
  sh("cp " + quote(dir / "bomb.zip") + " " + quote(volume / "bomb.zip"));
  Job job;
  job.mode = JobMode::kExtract;
  job.file = volume / "bomb.zip";
  job.deep = true;
  auto out = engine.execute(Context::background(), nullptr, job);
  ASSERT_FALSE(out.ok());
  // Eight copies come to about 96,000 entries and still fit in 100,000; the ninth takes the sum
  // past it. The files are empty, so it is the entry count that trips, not the expanded size.
  EXPECT_EQ(out.error().text(), "copy9.zip 解压失败：超过多层解压限制（最多 128 个包、10 万项、32 GB）");
  EXPECT_EQ(listNames(volume.path()), std::vector<std::string>{"bomb.zip"});
}

TEST_F(Nested, MediaOnlyKeepsImagesAudioAndVideo) {
  writeFile(dir / "trip/IMG_01.JPG", "jpg");
  writeFile(dir / "trip/docs/notes.txt", "notes");
  writeFile(dir / "trip/clips/a.mp4", "mp4");
  writeFile(dir / "trip/movie.mp4.part", "partial");
  sh("ln -s IMG_01.JPG " + quote(dir / "trip/link.jpg"));
  zip(dir / "trip", dir / "trip.zip", "-y .");
  auto out = extract(dir / "trip.zip", false, true);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, dir / "out/trip 素材");
  // The filter ignores case (.JPG), looks at the last extension (.part) and removes link.jpg
  // because a link is not a regular file. docs/ goes once notes.txt has left it empty.
  EXPECT_EQ(listNames(*out, true), (std::vector<std::string>{"IMG_01.JPG", "clips/", "clips/a.mp4"}));

  writeFile(dir / "docs/a.txt", "a");
  zip(dir / "docs", dir / "docs.zip", "a.txt");
  auto none = extract(dir / "docs.zip", false, true);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "未找到可提取的图片、音频或视频");
  // The folder from the first job is still there, and the job without media has added nothing.
  EXPECT_EQ(listNames(dir / "out"), (std::vector<std::string>{".keep", "trip 素材"}));
}

TEST_F(Nested, MediaOnlyLooksInsideACompressedTar) {
  writeFile(dir / "photos/IMG_01.jpg", "jpg");
  writeFile(dir / "photos/notes.txt", "notes");
  writeFile(dir / "photos/clips/a.mp4", "mp4");
  sh("cd " + quote(dir.path()) + " && tar czf photos.tar.gz photos && tar cJf album.txz photos");
  static const struct {
    const char* file;
    const char* published;
  } cases[] = {{"photos.tar.gz", "photos 素材"}, {"album.txz", "album 素材"}};
  for (const auto& c : cases) {
    auto out = extract(dir / c.file, false, true);
    ASSERT_TRUE(out.ok()) << c.file << ": " << out.error().text();
    EXPECT_EQ(*out, dir / "out/" + c.published) << c.file;
    // unpackChildren tries the TAR collapse before the media filter. In the other order the
    // decoded TAR would itself be deleted as a file that is no media.
    EXPECT_EQ(listNames(*out, true), (std::vector<std::string>{"photos/", "photos/IMG_01.jpg",
                                                               "photos/clips/", "photos/clips/a.mp4"}))
        << c.file;
  }
  writeFile(dir / "docs/a.txt", "a");
  sh("cd " + quote(dir.path()) + " && tar czf docs.tar.gz docs");
  auto none = extract(dir / "docs.tar.gz", false, true);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "未找到可提取的图片、音频或视频");
  EXPECT_EQ(listNames(dir / "out"), (std::vector<std::string>{".keep", "album 素材", "photos 素材"}));
}

TEST(MediaFile, Extensions) {
  static const struct {
    const char* path;
    bool media;
  } cases[] = {
      {"a/IMG_01.JPG", true}, {"b.webm", true},       {"c.heic", true}, {"d.svg", true},
      {"movie.mp4.part", false}, {"notes.txt", false}, {"noext", false}, {"dir.jpg/file", false},
  };
  // The last row has its dot in a folder name, which must not count as the extension of the file.
  for (const auto& c : cases) EXPECT_EQ(mediaFile(c.path), c.media) << c.path;
}

TEST(TarCollapse, DecodedFileOf262BytesIsNoTarByHeader) {
  Scratch dir;
  // 262 bytes: too short to hold the magic at 257..261 plus anything after.
  std::string data(262, 'x');
  // The magic is in place and the length stays 262, so looksLikeTar turns the file down by its
  // size test alone, which asks for more than 262 bytes.
  data.replace(257, 5, "ustar");
  writeFile(dir / "blob", data);
  sh("cd " + quote(dir.path()) + " && gzip blob && mkdir out");
  Job job;
  job.mode = JobMode::kExtract;
  job.file = dir / "blob.gz";
  job.folder = dir / "out";
  auto out = testing::realEngine().execute(Context::background(), nullptr, job);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, dir / "out/blob") << "the decoded file, kept and published by itself";
}

TEST(Budget, WrittenSizesAreChargedAndAFolderThatCannotBeListedIsAnError) {
  Scratch dir;
  writeFile(dir / "out/a", "12345");
  writeFile(dir / "out/b", "123");
  static const struct {
    const char* folder;
    uint64_t remaining;
    const char* error;  // null: charged; "{dir}" stands for the scratch folder
    uint64_t left;
  } cases[] = {
      {"out", 8, nullptr, 0},
      {"out", 7, "超过多层解压空间限制", 0},
      {"out/a", 100, "路径中应为文件夹的位置是一个文件：{dir}/out/a", 0},
      {"missing", 100, "找不到文件或文件夹：{dir}/missing", 0},
  };
  for (const auto& c : cases) {
    // chargeWrittenSizes reads and lowers just `remaining`, so the other limits can keep their
    // defaults.
    Expansion budget;
    budget.remaining = c.remaining;
    Status s = chargeWrittenSizes(&budget, dir / c.folder);
    // The files hold 5 and 3 bytes. A budget of 8 ends at 0; one of 7 fails whichever file is
    // listed first, as 3 does not fit in the 2 left, nor 5 in the 4 left. `left` is checked for
    // the charged row alone.
    if (!c.error) {
      EXPECT_TRUE(s.ok()) << c.folder << ": " << s.text();
      EXPECT_EQ(budget.remaining, c.left) << c.folder;
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.folder << " " << c.remaining;
    std::string expected = c.error;
    if (size_t at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir.path());
    EXPECT_EQ(s.text(), expected) << c.folder;
  }
}

}  // namespace
}  // namespace tovrix
