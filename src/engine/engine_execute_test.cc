/*
 * Drives Engine::execute from start to end on real archives and checks the published path, the
 * extracted tree, the exact error sentence and what remains in the destination. Sources are built
 * with shell tools, libzip or hand-written ZIP records inside scratch folders; extractJob() and
 * packJob() turn them into jobs and run() executes them. Cases of the parameterized fixture run
 * once for each way of extracting ZIPs, while others replace the engine with a shell script that
 * records calls or hangs. Refused and cancelled jobs are judged by listing the destination
 * afterwards, so a destination is created with known contents before the job starts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "archive/zip_extract.h"
#include "base/parallel.h"
#include "engine/engine.h"
#include "base/paths.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::exists;
using testing::listNames;
using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

// Shared ground of the fixtures here: GoogleTest builds a new object for each test, so `dir` and
// `engine` are never carried from one test to the next. Derived fixtures add only what decides who
// extracts ZIPs.
class ExecuteBase : public ::testing::Test {
 protected:
  // A null `progress` turns reporting off, since JobProgress returns at once on an empty callback.
  // JobProgress holds the callback by reference; the temporary made from the default argument
  // lives until this call returns, which is after the last report.
  Result<std::string> run(Job job, const ProgressFn& progress = nullptr,
                          const Context& ctx = Context::background()) {
    return engine.execute(ctx, progress, job);
  }
  // These cases are about the folder a result is published in, which a
  // lone entry would otherwise replace (SmartFolders covers that).
  static Job extractJob(const std::string& file, const std::string& folder = "") {
    // With an empty `folder` the result goes next to the archive, because planSourceAndDestination
    // falls back to the folder of the source. Tests that rely on this find the archive itself in
    // the destination's listing too.
    Job job;
    job.keepFolder = true;
    job.mode = JobMode::kExtract;
    job.file = file;
    job.folder = folder;
    return job;
  }
  // The default level 5 is one of the four that planPack accepts (0, 1, 5 and 9), so a job built
  // here is refused only for what a test changes or passes in.
  static Job packJob(const std::string& file, const std::string& folder, const std::string& format,
                     const std::string& password = "", int level = 5) {
    Job job;
    job.mode = JobMode::kPack;
    job.file = file;
    job.folder = folder;
    // parsePackFormat knows just "zip" and "7z" and gives nullopt for other text; the result is
    // dereferenced unchecked, so callers must pass one of those two.
    job.format = *parsePackFormat(format);
    job.password = password;
    job.level = level;
    return job;
  }
  // Names in `folder` that a job may have left behind.
  static std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& name : listNames(folder)) {
      // The prefix is cut before the dash, yet it matches both kinds of folder a job makes in the
      // destination: ".tovrix-" for work and ".tovrix-input-" for prepared input.
      if (name.starts_with(".tovrix")) out.push_back(name);
    }
    return out;
  }
  // Three files on three levels, so that a listing of the tree also shows whether the folders
  // `sub` and `sub/deeper` survived. writeFile makes the missing parent folders, which is why no
  // mkdir comes first.
  void makeTree(const std::string& root) {
    writeFile(root + "/a.txt", "alpha");
    writeFile(root + "/sub/b.bin", testing::sampleBytes(100000));
    writeFile(root + "/sub/deeper/c.txt", "gamma");
  }

  Scratch dir;
  Engine engine = testing::realEngine();
};

// Every case runs with ZIPs extracted in-process and by the engine.
class Execute : public ExecuteBase, public testing::ZipWays {};
// The TEST_P cases of Execute run only through this instantiation, once for each value in
// kZipWays. A case that needs to know which way is active asks GetParam().
INSTANTIATE_TEST_SUITE_P(Zip, Execute, ::testing::ValuesIn(testing::kZipWays), testing::zipWayName);

// Cases whose scripted engine stands in for the real one: ZIPs go to it.
class ExecuteByScript : public ExecuteBase {
 protected:
  testing::ScopedEnv zip_engine_{"TOVRIX_ZIP_ENGINE", "1"};
};

// Round trip: what pack writes, extract must give back, for both formats, with and without a
// password, for a folder and for a single file. The path returned by the first job is the input of
// the second, so the published name is tested as well.
TEST_P(Execute, PackThenExtractGivesTheSameTree) {
  static const struct {
    const char* format;
    const char* password;
    bool folder;
  } cases[] = {
      {"zip", "", true}, {"7z", "", true}, {"zip", "pass word", true}, {"7z", "密码", true},
      {"zip", "", false}, {"7z", "pw", false},
  };
  for (const auto& c : cases) {
    Scratch work;
    std::string source = c.folder ? work / "docs" : work / "a.txt";
    if (c.folder) {
      makeTree(source);
    } else {
      writeFile(source, "single file");
    }
    // The marker is there to bring the folder into being. A job resolves its destination with
    // realPath and does not create it, so a missing folder would fail the job before any packing.
    writeFile(work / "out/.keep", "");
    auto packed = run(packJob(source, work / "out", c.format, c.password));
    std::string label = std::string(c.format) + " password=" + c.password + " folder=" + std::to_string(c.folder);
    ASSERT_TRUE(packed.ok()) << label << ": " << packed.error().text();
    // The extension is added to the whole base name and replaces nothing: `docs` becomes
    // "docs.zip" and `a.txt` becomes "a.txt.zip".
    EXPECT_EQ(*packed, work / "out/" + std::string(c.folder ? "docs." : "a.txt.") + c.format) << label;

    Job extract = extractJob(*packed, work / "x");
    writeFile(work / "x/.keep", "");
    if (*c.password) {
      auto refused = run(extract);
      ASSERT_FALSE(refused.ok()) << label;
      // Both sentences are right, depending on where the lack of a password shows. A 7z is packed
      // with -mhe=on, which encrypts the names too, so it can fail while being listed; a ZIP can
      // be listed and is then refused because the listing says it is encrypted.
      EXPECT_TRUE(refused.error().text() == "请输入解压密码" || refused.error().text() == "请检查解压密码")
          << label << ": " << refused.error().text();
      extract.password = c.password;
    }
    auto extracted = run(extract);
    ASSERT_TRUE(extracted.ok()) << label << ": " << extracted.error().text();
    // pack hands the engine "./docs", so the archive holds `docs` as its top folder and the tree
    // sits one level below the published folder. A single file lies directly in the published
    // folder, which keepFolder preserves.
    std::string expected_root = c.folder ? *extracted + "/docs" : *extracted;
    if (c.folder) {
      EXPECT_EQ(listNames(expected_root, true), listNames(source, true)) << label;
      EXPECT_EQ(readFile(expected_root + "/sub/b.bin"), readFile(source + "/sub/b.bin")) << label;
    } else {
      EXPECT_EQ(readFile(expected_root + "/a.txt"), "single file") << label;
    }
    EXPECT_EQ(leftovers(work / "out"), std::vector<std::string>{}) << label;
    EXPECT_EQ(leftovers(work / "x"), std::vector<std::string>{}) << label;
  }
}

TEST_F(ExecuteByScript, PackArgumentsAndWorkingFolder) {
  // An engine that records how it was called.
  std::string script = dir / "engine.sh";
  // The script writes its working folder, its arguments (one per line) and its input next to
  // itself, found through $0, because the job chooses the working folder. It exits with success,
  // so the job gets as far as publishing and fails there for want of a result file.
  writeFile(script, "#!/bin/sh\npwd > \"$(dirname \"$0\")/cwd\"\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                    "cat > \"$(dirname \"$0\")/stdin\"\n");
  sh("chmod +x " + quote(script));
  makeTree(dir / "src/docs");
  writeFile(dir / "dest/.keep", "");
  Engine recorder{script};
  Job job = packJob(dir / "src/docs", dir / "dest", "7z", "pw", 5);
  auto out = recorder.execute(Context::background(), nullptr, job);
  EXPECT_FALSE(out.ok()) << "the recorder makes no archive, so publishing fails";
  std::string args = readFile(dir / "args");
  // The four words after the command "a" up to -spd are not among those pack() assembles; its own
  // begin at -t7z. The bare -p makes the engine ask for the password, and -mhe=on is the 7z choice
  // where a ZIP gets -mem=AES256.
  EXPECT_TRUE(args.starts_with("a\n-sccUTF-8\n-bsp2\n-spd\n-t7z\n-mx=5\n-snl\n-p\n-mhe=on\n")) << args;
  // "--" ends the switches and "./" keeps a source name that starts with a dash or an at sign from
  // being read as a switch or a list file.
  EXPECT_TRUE(args.ends_with("/result.7z\n--\n./docs\n")) << args;
  // The engine runs in the parent of the source, so stored names start at `docs` and hold no part
  // of the path above it. The newline inside the expected string is the one that pwd prints.
  EXPECT_EQ(readFile(dir / "cwd"), dir / "src\n");
  // The password arrives on standard input, followed by a newline, and is absent from the recorded
  // arguments, where other processes could see it.
  EXPECT_EQ(readFile(dir / "stdin"), "pw\n");
  EXPECT_EQ(leftovers(dir / "dest"), std::vector<std::string>{});

  job = packJob(dir / "src/docs", dir / "dest", "zip", "pw", 9);
  (void)recorder.execute(Context::background(), nullptr, job);
  args = readFile(dir / "args");
  EXPECT_NE(args.find("-tzip\n-mx=9\n-snl\n-p\n-mem=AES256\n"), std::string::npos) << args;
  job.password = "";
  (void)recorder.execute(Context::background(), nullptr, job);
  args = readFile(dir / "args");
  // Without a password pack() leaves out -p altogether; passing it would make the engine ask for
  // one. The newline in the pattern makes it match only an argument that ends there, so -bsp2 does
  // not count.
  EXPECT_EQ(args.find("-p\n"), std::string::npos) << args;
}

TEST_P(Execute, RefusedJobsCreateNothing) {
  makeTree(dir / "src");
  writeFile(dir / "a.zip.txt", "x");
  static const struct {
    const char* label;
    // Each edit spoils one thing in a job that would otherwise succeed, so the sentence can be
    // tied to that one check. The subfolder case uses `src/sub`, which makeTree has created: a
    // missing folder would fail in realPath before the rule about packing into itself is reached.
    std::function<void(Job&)> edit;
    const char* message;  // null: a system error
  } cases[] = {
      {"relative file", [](Job& j) { j.file = "src"; }, "任务参数无效"},
      {"level 3", [](Job& j) { j.level = 3; }, "压缩参数无效"},
      {"chinese zip password", [](Job& j) { j.password = "密码"; },
       "ZIP 密码请使用英文、数字或半角符号，中文密码请选择 7Z"},
      {"into itself", [](Job& j) { j.folder = j.file; }, "请在源文件夹之外保存压缩包"},
      {"into a subfolder", [](Job& j) { j.folder = j.file + "/sub"; }, "请在源文件夹之外保存压缩包"},
      {"relative folder", [](Job& j) { j.folder = "out"; }, "目标目录无效"},
      {"missing folder", [](Job& j) { j.folder = j.file + "/../nowhere"; }, nullptr},
      {"missing source", [](Job& j) { j.file += "-missing"; }, nullptr},
  };
  for (const auto& c : cases) {
    Job job = packJob(dir / "src", dir.path(), "zip");
    c.edit(job);
    // The listing is recursive and taken before the run, so a stray file inside `src` would show
    // up as well as one beside it.
    auto before = listNames(dir.path(), true);
    auto out = run(job);
    ASSERT_FALSE(out.ok()) << c.label;
    if (c.message) {
      EXPECT_EQ(out.error().text(), c.message) << c.label;
    } else {
      // The text of a system error depends on the path and the platform, so only its kind is
      // compared.
      EXPECT_EQ(out.error().kind(), ErrorKind::kSystem) << c.label << ": " << out.error().text();
    }
    EXPECT_EQ(listNames(dir.path(), true), before) << c.label;
  }
  // Packing into the parent folder, and a 7Z with a Chinese password, are fine.
  Job ok = packJob(dir / "src", dir.path(), "7z", "密码");
  ASSERT_TRUE(run(ok).ok());
  // planPack matches the password against the printable ASCII pattern even when it is empty, so
  // that pattern has to accept the empty string. A stricter pattern would refuse every ZIP packed
  // without a password, and this job notices it.
  Job empty_zip_password = packJob(dir / "src", dir.path(), "zip");
  ASSERT_TRUE(run(empty_zip_password).ok());
}

TEST_P(Execute, CollisionsArePublishedWithNumbers) {
  writeFile(dir / "photos/p.jpg", "jpg");
  writeFile(dir / "out/photos.zip", "taken");
  // With the plain title and number 1 taken, publishUnderFreeName tries "photos", "photos (1)" and
  // then "photos (2)", the first free one. The number goes before the extension because title and
  // extension are passed separately.
  writeFile(dir / "out/photos (1).zip", "taken");
  auto out = run(packJob(dir / "photos", dir / "out", "zip"));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, dir / "out/photos (2).zip");
  // A taken name is skipped and its file is left as it was: publish reports kAlreadyExists and
  // does not replace it.
  EXPECT_EQ(readFile(dir / "out/photos.zip"), "taken");

  auto first = run(extractJob(*out));
  auto second = run(extractJob(*out));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, dir / "out/photos (2)");
  // A number already in the title is not raised. The title is "photos (2)", and the second run
  // adds its own number to it, which gives "photos (2) (1)".
  EXPECT_EQ(*second, dir / "out/photos (2) (1)");
}

TEST_P(Execute, TitlesOfExtractedFolders) {
  writeFile(dir / "src/f.txt", "x");
  sh("cd " + quote(dir / "src") + " && zip -q ../trip.zip f.txt && cp ../trip.zip '../...zip'");
  auto dots = run(extractJob(dir / "...zip"));
  ASSERT_TRUE(dots.ok()) << dots.error().text();
  // Nothing is left of the title of "...zip" once dots and spaces are trimmed from its ends, so
  // titleFor falls back to the default name. Without that the published folder could end up with a
  // name made of dots.
  EXPECT_EQ(*dots, dir / "解压文件");
  struct stat st;
  ASSERT_EQ(stat(dots->c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. This briefly
  // changes the mask of the whole process.
  mode_t mask = umask(0);
  umask(mask);
  // The result folder is made with mode 0700 and opened up by postProcess before it is published.
  // With a mask of 022, for example, the expected mode is 0777 & ~022 = 0755.
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask) << "published with ordinary permissions";
}

// A ZIP cut by split(1) into numbered parts, two or three digits wide, is
// published under the archive's own title.
TEST_P(Execute, SplitZipPartsOfEitherWidthGiveTheArchivesTitle) {
  writeFile(dir / "src/movie.bin", testing::sampleBytes(300'000, 7));
  sh("cd " + quote(dir / "src") + " && zip -q ../full.zip movie.bin");
  for (int width : {2, 3}) {
    Scratch parts;
    // --numeric-suffixes=1 starts the count at 1 instead of 0, and -a sets the width, so the parts
    // are "full.zip.01", "full.zip.02" or "full.zip.001", "full.zip.002".
    sh("cd " + quote(parts.path()) + " && split -b 120000 --numeric-suffixes=1 -a " + std::to_string(width) + " " +
       quote(dir / "full.zip") + " full.zip.");
    std::string second = parts / (width == 2 ? "full.zip.02" : "full.zip.002");
    // The job starts from the second part, so the first one and the title both have to be worked
    // out from the names in the folder. The title drops the number and ".zip" as well, which
    // leaves "full".
    auto out = run(extractJob(second));
    ASSERT_TRUE(out.ok()) << width << ": " << out.error().text();
    EXPECT_EQ(*out, parts / "full") << width;
    EXPECT_EQ(readFile(*out + "/movie.bin"), testing::sampleBytes(300'000, 7)) << width;
    EXPECT_EQ(leftovers(parts.path()), std::vector<std::string>{}) << width;
  }
}

// A set spanned by zip -s (".z01", ".z02", ".zip") extracts, picked by
// any of its volumes, to the tree the same files zipped whole give unzip.
TEST_P(Execute, SpannedZipSetExtractsLikeTheWholeArchive) {
  writeFile(dir / "src/t.txt", "hi\n");
  // The two large files are random so that they do not shrink: 270000 bytes in volumes of 102400
  // need three files, two full ones and a rest. The small text file adds an entry at the end of
  // the set.
  sh("cd " + quote(dir / "src") + " && mkdir sub && head -c 150000 /dev/urandom > r1.bin && " +
     "head -c 120000 /dev/urandom > sub/r2.bin && zip -q -r ../whole.zip r1.bin sub t.txt && mkdir ../set && " +
     "zip -q -s 100k -r ../set/film.zip r1.bin sub t.txt && mkdir ../unzipped && cd ../unzipped && unzip -q ../whole.zip");
  // Guards the setup: were the data to fit in fewer volumes, the test would still pass without
  // having tried a middle volume.
  ASSERT_TRUE(exists(dir / "set/film.z02"));
  for (const char* picked : {"film.zip", "film.z01"}) {
    sh("mkdir -p " + quote(dir / "out"));
    auto out = run(extractJob(dir / (std::string("set/") + picked), dir / "out"));
    ASSERT_TRUE(out.ok()) << picked << ": " << out.error().text();
    EXPECT_EQ(testing::listTree(*out), testing::listTree(dir / "unzipped")) << picked;
    EXPECT_EQ(readFile(*out + "/sub/r2.bin"), readFile(dir / "src/sub/r2.bin")) << picked;
    sh("rm -rf " + quote(dir / "out"));
  }
}

// ZIPs that unzip, bsdtar and Python read although they are not quite
// whole: data in front whose offsets were not moved (the shift is found
// from where the end record really is), and an end record whose comment
// length runs past the file. In-process they extract to unzip's tree; the
// engine reads neither, and the job fails with nothing published and a
// sentence that blames no download and no volume: the whole central
// directory is there. Only a file that is really cut short is an
// incomplete download, whoever reads it.
TEST_P(Execute, ZipsWithAShiftOrACutCommentExtractAsUnzipDoes) {
  writeFile(dir / "src/a.txt", "alpha\n");
  writeFile(dir / "src/sub/b.txt", testing::sampleBytes(30'000, 5));
  // shifted.zip has 3000 random bytes in front. shifted-pk.zip has a local header signature and
  // 500 zeros there, so it begins like a real ZIP. For cut-comment.zip the last two bytes of the
  // end record, the comment length, are replaced by 16 in little-endian order, with no comment
  // bytes behind them.
  sh("cd " + quote(dir / "src") + " && zip -q -r ../plain.zip a.txt sub && cd .. && " +
     "(head -c 3000 /dev/urandom; cat plain.zip) > shifted.zip && (printf 'PK\\003\\004'; head -c 500 /dev/zero; " +
     "cat plain.zip) > shifted-pk.zip && head -c -2 plain.zip > cut-comment.zip && printf '\\020\\000' >> cut-comment.zip");
  static const struct {
    const char* name;
    const char* engine_sentence;
  } cases[] = {
      {"shifted.zip", "不是压缩包，或文件已损坏"},
      {"shifted-pk.zip", "不是压缩包，或文件已损坏"},
      {"cut-comment.zip", "压缩包已损坏"},
  };
  for (const auto& c : cases) {
    Scratch unzipped;
    // unzip exits with a warning status for archives like these, so its status is dropped and the
    // presence of `sub/b.txt` decides whether the reference tree was made.
    sh("cd " + quote(unzipped.path()) + " && unzip -qq " + quote(dir / c.name) + " 2>/dev/null; test -f sub/b.txt");
    sh("mkdir -p " + quote(dir / "out"));
    auto out = run(extractJob(dir / c.name, dir / "out"));
    // The two ways part here: the in-process extractor must match unzip, while the engine's run
    // must fail with the sentence in the table and leave the destination empty.
    if (GetParam() == testing::ZipWay::kInProcess) {
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text();
      EXPECT_EQ(testing::listTree(*out), testing::listTree(unzipped.path())) << c.name;
      EXPECT_EQ(readFile(*out + "/sub/b.txt"), readFile(dir / "src/sub/b.txt")) << c.name;
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error().text(), c.engine_sentence) << c.name;
      EXPECT_EQ(listNames(dir / "out"), std::vector<std::string>{}) << c.name;
    }
    sh("rm -rf " + quote(dir / "out"));
  }
  // The central directory stands at the end of a ZIP, so keeping the first half of the bytes
  // removes it and the end record. Both ways of extracting must then give the same sentence.
  sh("head -c $(( $(stat -c %s " + quote(dir / "plain.zip") + ") / 2 )) " + quote(dir / "plain.zip") + " > " +
     quote(dir / "cut.zip") + " && mkdir -p " + quote(dir / "out"));
  auto cut = run(extractJob(dir / "cut.zip", dir / "out"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "文件下载不完整或末尾分卷缺失");
  EXPECT_EQ(listNames(dir / "out"), std::vector<std::string>{});
}

// A method neither libzip nor the engine decodes has its own sentence,
// with the method's name where it has one.
TEST_P(Execute, UnsupportedZipMethodsHaveTheirSentence) {
  const std::string sentence = "压缩包使用了当前版本不支持的压缩方式";
  static const struct {
    uint16_t method;
    // The part that may follow the sentence. Where it is empty, both comparisons below are the
    // same and only the bare sentence passes.
    const char* named;
  } cases[] = {{97, "（WavPack）"}, {96, "（JPEG）"}, {19, ""}, {200, ""}};
  writeFile(dir / "src/a.txt", testing::sampleBytes(2000, 9));
  sh("cd " + quote(dir / "src") + " && zip -q ../plain.zip a.txt");
  for (const auto& c : cases) {
    std::string bytes = readFile(dir / "plain.zip");
    // The method is stored twice, 8 bytes into the local header and 10 bytes into the central
    // directory record. Both are patched so that the two records agree and the method is the only
    // thing wrong.
    for (auto [signature, at] : {std::pair<std::string, size_t>{"PK\x03\x04", 8}, {"PK\x01\x02", 10}}) {
      size_t record = bytes.find(signature);
      ASSERT_NE(record, std::string::npos);
      // Low byte first, as ZIP stores its numbers: method 200 becomes C8 00.
      bytes[record + at] = char(c.method & 0xff);
      bytes[record + at + 1] = char(c.method >> 8);
    }
    writeFile(dir / "m.zip", bytes);
    sh("mkdir -p " + quote(dir / "out"));
    auto out = run(extractJob(dir / "m.zip", dir / "out"));
    ASSERT_FALSE(out.ok()) << c.method;
    EXPECT_TRUE(out.error().text() == sentence || out.error().text() == sentence + c.named)
        << c.method << ": " << out.error().text();
    EXPECT_EQ(listNames(dir / "out"), std::vector<std::string>{}) << c.method;
    sh("rm -rf " + quote(dir / "out"));
  }
}

TEST_P(Execute, CompressedTarCollapsesAndPlainStreamKeepsItsFile) {
  makeTree(dir / "data");
  sh("cd " + quote(dir.path()) + " && tar czf data.tar.gz data && tar cf - data | xz > data.txz");
  writeFile(dir / "photo", "not a tar at all");
  // gzip keeps the original file name in its header, and mv changes only the name outside. The
  // archive is then called "photo.bin.gz" but still stores "photo", which lets the two names be
  // told apart in the result.
  sh("cd " + quote(dir.path()) + " && gzip -k photo && mv photo.gz photo.bin.gz && mkdir x");
  for (const char* name : {"data.tar.gz", "data.txz"}) {
    auto out = run(extractJob(dir / name, dir / "x"));
    ASSERT_TRUE(out.ok()) << name << ": " << out.error().text();
    EXPECT_EQ(listNames(*out, true), (std::vector<std::string>{"data/", "data/a.txt", "data/sub/",
                                                               "data/sub/b.bin", "data/sub/deeper/",
                                                               "data/sub/deeper/c.txt"}))
        << name;
  }
  auto out = run(extractJob(dir / "photo.bin.gz", dir / "x"));
  ASSERT_TRUE(out.ok()) << out.error().text();
  // The folder takes its title from the archive's name without ".gz", while the file inside is
  // named by the stream's header.
  EXPECT_EQ(*out, dir / "x/photo.bin");
  EXPECT_EQ(listNames(*out), std::vector<std::string>{"photo"}) << "named as the stream stores it";
  EXPECT_EQ(leftovers(dir / "x"), std::vector<std::string>{});
}

// A ZIP holding one entry under exactly `name`, which no packing tool
// would store as it stands.
void zipWithName(const std::string& archive, const std::string& name) {
  int error = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  static const char kData[] = "gotcha";
  // The final 0 tells libzip not to free the buffer. It reads the data only in zip_close, so the
  // buffer must outlive this call; a static array does. The size leaves out the terminating NUL.
  zip_source_t* src = zip_source_buffer(z, kData, sizeof kData - 1, 0);
  ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW), 0) << name;
  ASSERT_EQ(zip_close(z), 0);
}

TEST_P(Execute, UnsafePathsAreRefusedBeforeAnythingIsWritten) {
  // Four shapes of escape: climbing at once, climbing after first going down, an absolute path,
  // and backslashes as separators.
  std::vector<const char*> names = {"../evil.txt", "a/../../evil.txt", "/tmp/evil.txt", "..\\evil.txt"};
  if (kWindowsNameRules) names.push_back("C:/evil.txt");
  for (const char* name : names) {
    Scratch work;
    writeFile(work / "dest/.keep", "");
    zipWithName(work / "dest/bad.zip", name);
    auto out = run(extractJob(work / "dest/bad.zip"));
    ASSERT_FALSE(out.ok()) << name;
    EXPECT_EQ(out.error().text(), "压缩包包含不安全路径") << name;
    EXPECT_EQ(listNames(work / "dest"), (std::vector<std::string>{".keep", "bad.zip"})) << name;
    // Looks one level above the destination too, where an entry that climbed out of it could land.
    EXPECT_EQ(listNames(work.path()), std::vector<std::string>{"dest"}) << name;
  }
}

// A colon and the Windows device stems are ordinary in Linux names: archives
// holding them extract whole, through the engine and through the extractors
// for archives with links alike.
TEST_P(Execute, NamesOrdinaryOnLinuxExtract) {
  if (kWindowsNameRules) GTEST_SKIP() << "these names are reserved by this platform";
  const std::vector<std::string> names = {"Re: meeting.eml", "src/aux.c", "src/con.h", "nul", "LPT1.log",
                                          "prn", "COM3.txt", "a:b/c:d.txt"};
  for (const std::string& name : names) writeFile(dir / ("tree/" + name), name);
  // The link points to a name that is itself a Windows device stem, so both the link and its
  // target are tested. The archives marked as plain leave it out.
  sh("ln -s aux.c " + quote(dir / "tree/src/link.c"));
  struct Case {
    const char* archive;
    std::string make;  // run in dir/tree
    bool link;         // holds the link too
  } cases[] = {
      {"plain.zip", "zip -qr ../plain.zip . -x src/link.c", false},
      {"linked.zip", "zip -qry ../linked.zip .", true},
      {"plain.tar", "tar cf ../plain.tar --exclude=src/link.c .", false},
      {"linked.tar.gz", "tar czf ../linked.tar.gz .", true},
      {"plain.7z", quote(testing::realEnginePath()) + " a -bd '-x!src/link.c' ../plain.7z . >/dev/null", false},
  };
  for (const Case& c : cases) {
    sh("cd " + quote(dir / "tree") + " && " + c.make);
    Scratch dest;
    auto out = run(extractJob(dir / c.archive, dest.path()));
    ASSERT_TRUE(out.ok()) << c.archive << ": " << out.error().text();
    // Each file contains its own name, so contents written under the wrong name would be noticed.
    for (const std::string& name : names) EXPECT_EQ(readFile(*out + "/" + name), name) << c.archive << " " << name;
    if (c.link) {
      // readlink adds no terminating NUL. The zeroed buffer and the length that is one short leave
      // a NUL at the end, which the string comparison needs.
      char target[16] = {};
      ASSERT_GT(readlink((*out + "/src/link.c").c_str(), target, sizeof target - 1), 0) << c.archive;
      EXPECT_STREQ(target, "aux.c") << c.archive;
    }
    EXPECT_EQ(leftovers(dest.path()), std::vector<std::string>{}) << c.archive;
  }
}

// What the destination's file system cannot take, and a folder given in
// place of an archive, each have their own sentence, found before anything
// is written.
TEST_P(Execute, NamesTooLongAndFoldersHaveTheirOwnSentences) {
  std::string deep;
  // 21 components of 201 bytes, slash included, make 4221 bytes, more than PATH_MAX of 4096. Each
  // name has 200 bytes and passes the limit of 255, so the path check is what refuses this
  // archive.
  for (int i = 0; i < 21; ++i) deep += std::string(200, 'd') + "/";
  std::string long_name = std::string(256, 'n') + ".txt";
  writeFile(dir / "long-name.zip", testing::rawZip({{long_name, "x"}}));
  writeFile(dir / "long-path.zip", testing::rawZip({{deep + "f.txt", "x"}}));
  // This one stays just within the limits. One name has exactly 255 bytes. The other path has
  // 3601: with 27 for the work folder part and 1 for the final NUL, 467 bytes remain for the
  // destination's own path. The cut at 3600 falls inside a component, so the added "f" only
  // lengthens the last name.
  writeFile(dir / "fits.zip", testing::rawZip({{std::string(255, 'n'), "x"}, {deep.substr(0, 3600) + "f", "y"}}));
  // A folder whose name ends like an archive: the refusal must come from its type and not from its
  // extension.
  writeFile(dir / "a folder.zip/inside.txt", "not an archive");
  static const struct {
    const char* source;
    const char* sentence;  // null: extracts
  } cases[] = {
      {"long-name.zip", "压缩包中有超过 255 字节的文件名，无法在此系统上解压"},
      {"long-path.zip", "解压后的路径将超过 4096 字节，无法在此系统上解压"},
      {"a folder.zip", "这是一个文件夹，请选择要解压的压缩包"},
      {"fits.zip", nullptr},
  };
  for (const auto& c : cases) {
    Scratch dest;
    auto out = run(extractJob(dir / c.source, dest.path()));
    if (!c.sentence) {
      ASSERT_TRUE(out.ok()) << c.source << ": " << out.error().text();
      EXPECT_EQ(readFile(*out + "/" + std::string(255, 'n')), "x");
      continue;
    }
    ASSERT_FALSE(out.ok()) << c.source;
    EXPECT_EQ(out.error().text(), c.sentence) << c.source;
    EXPECT_EQ(listNames(dest.path()), std::vector<std::string>{}) << c.source;
  }
}

// A destination that runs out of file entries (inodes) while extracting
// says so; one that cannot be written names the destination, never the
// random work or input folder the job tried to make in it.
TEST_P(Execute, DestinationThatCannotTakeTheResultSaysWhyAndNamesNoWorkFolder) {
  // 400 files cannot fit on a volume of 100 inodes. The ZIP is also cut into raw pieces, because a
  // job on pieces makes an input folder first; on the read-only volume it fails there, whereas
  // many.zip fails at the work folder.
  sh("mkdir " + quote(dir / "many") + " && cd " + quote(dir / "many") +
     " && seq 1 400 | xargs touch && cd .. && zip -qr0 many.zip many && cd many" +
     " && zip -q ../one.zip 1 && split -b 60 ../one.zip ../one.zip.part --numeric-suffixes=1 -a 1");
  testing::SmallVolume few_inodes("size=16m,nr_inodes=100");
  testing::SmallVolume read_only("ro,size=1m");
  // Mounting can be refused where the tests run, and then the case is skipped and does not fail.
  if (!few_inodes.mounted() || !read_only.mounted()) GTEST_SKIP() << few_inodes.why();
  static const struct {
    const testing::SmallVolume& volume;
    const char* source;
    std::string sentence;  // "{dest}" stands for the destination
  } cases[] = {
      {few_inodes, "many.zip", "目标磁盘的文件数已达上限，请清理文件或更换目录"},
      {read_only, "many.zip", "文件系统为只读，无法写入：{dest}"},
      {read_only, "one.zip.part1", "文件系统为只读，无法写入：{dest}"},
  };
  for (const auto& c : cases) {
    auto out = run(extractJob(dir / c.source, c.volume.path()));
    ASSERT_FALSE(out.ok()) << c.source;
    std::string expected = c.sentence;
    if (size_t at = expected.find("{dest}"); at != std::string::npos) expected.replace(at, 6, c.volume.path());
    EXPECT_EQ(out.error().text(), expected) << c.source;
    EXPECT_EQ(listNames(c.volume.path()), std::vector<std::string>{}) << c.source;
  }
}

// A damaged entry or a wrong password fails the job with the same sentence
// whoever extracts, and nothing is published; a damaged archive of one file
// is not said to miss volumes.
TEST_P(Execute, DamagedZipsAndWrongPasswordsPublishNothing) {
  writeFile(dir / "src/text.txt", testing::sampleBytes(300000));
  writeFile(dir / "src/small.txt", "small");
  static const struct {
    const char* name;
    const char* make;  // run in src/, writes ../d.zip
    int flip;          // the byte of the first entry's data flipped, -1 for none
    const char* password;
    const char* text;
  } cases[] = {
      {"deflated data flipped", "zip -q ../d.zip text.txt small.txt", 4000, "", "压缩包已损坏"},
      {"stored data flipped", "zip -q0 ../d.zip text.txt small.txt", 4000, "", "压缩包已损坏"},
      {"wrong password", "zip -q -P right ../d.zip text.txt small.txt", -1, "wrong", "请检查解压密码"},
      {"no password", "zip -q -P right ../d.zip text.txt small.txt", -1, "", "请输入解压密码"},
  };
  for (const auto& c : cases) {
    sh("cd " + quote(dir / "src") + " && rm -f ../d.zip && " + c.make);
    if (c.flip >= 0) {
      std::string bytes = readFile(dir / "d.zip");
      // 30 bytes of fixed local header, 8 of the name "text.txt" and 4000 more give offset 4038,
      // well inside the first entry's data. The headers and the listing stay intact, so the fault
      // appears only when the data is read.
      bytes[size_t(30 + 8 + c.flip)] ^= 0x55;  // after the local header of "text.txt"
      writeFile(dir / "d.zip", bytes);
    }
    writeFile(dir / "dest/.keep", "");
    Job job = extractJob(dir / "d.zip", dir / "dest");
    job.password = c.password;
    auto out = run(job);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().text(), c.text) << c.name;
    EXPECT_EQ(listNames(dir / "dest"), std::vector<std::string>{".keep"}) << c.name;
  }
  // Damaged data cut into pieces: a piece may be what is wrong.
  sh("cd " + quote(dir / "src") + " && rm -f ../d.zip && zip -q ../d.zip text.txt small.txt");
  std::string bytes = readFile(dir / "d.zip");
  // The same byte is flipped as above, but now the archive is cut into numbered pieces afterwards.
  // oneFileDamage leaves the error as it is for such a set, so the sentence still mentions
  // volumes.
  bytes[30 + 8 + 4000] ^= 0x55;
  writeFile(dir / "pieces/d.zip", bytes);
  sh("cd " + quote(dir / "pieces") + " && split -b 100000 --numeric-suffixes=1 -a 3 d.zip d.zip. && rm d.zip");
  auto pieces = run(extractJob(dir / "pieces/d.zip.001", dir / "dest"));
  ASSERT_FALSE(pieces.ok());
  EXPECT_EQ(pieces.error().text(), "分卷不完整或压缩包已损坏");
}

// A ZIP64 entry that declares 1 PiB: the free space is checked against the
// listing before anything is written.
TEST_P(Execute, ZipLargerThanTheFreeSpaceStopsBeforeWriting) {
  // Appends the lowest `bytes` bytes of `v`, least significant first, as ZIP stores its numbers:
  // le(out, 45, 2) adds 2D 00.
  auto le = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xff);
  };
  const std::string name = "huge.bin", data = "tiny";
  const uint64_t declared = uint64_t(1) << 50;
  const uint32_t sum = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  std::string extra;
  // The ZIP64 extra field: its id 1, the length 16 of what follows, then the uncompressed and the
  // compressed size in 8 bytes each. The same bytes serve the local header and the central record.
  le(extra, 1, 2);
  le(extra, 16, 2);
  le(extra, declared, 8);
  le(extra, data.size(), 8);
  std::string zip, central;
  le(zip, 0x04034b50, 4);
  for (uint64_t v : {45, 0, 0, 0, 0x5821}) le(zip, v, 2);
  // 0xFFFFFFFF in both 32-bit size fields tells a reader to take the sizes from the ZIP64 extra
  // field. The checksum is that of the four real bytes.
  for (uint64_t v : {uint64_t(sum), uint64_t(0xFFFFFFFF), uint64_t(0xFFFFFFFF)}) le(zip, v, 4);
  le(zip, name.size(), 2);
  le(zip, extra.size(), 2);
  zip += name + extra + data;
  le(central, 0x02014b50, 4);
  for (uint64_t v : {45, 45, 0, 0, 0, 0x5821}) le(central, v, 2);
  for (uint64_t v : {uint64_t(sum), uint64_t(0xFFFFFFFF), uint64_t(0xFFFFFFFF)}) le(central, v, 4);
  for (uint64_t v : {name.size(), extra.size(), size_t(0), size_t(0), size_t(0)}) le(central, v, 2);
  le(central, 0x20, 4);
  le(central, 0, 4);
  central += name + extra;
  // Taken before the central directory is appended, because the end record must give the place
  // where the directory begins.
  const uint64_t central_offset = zip.size();
  zip += central;
  le(zip, 0x06054b50, 4);
  for (uint64_t v : {0, 0, 1, 1}) le(zip, v, 2);
  le(zip, central.size(), 4);
  le(zip, central_offset, 4);
  le(zip, 0, 2);
  writeFile(dir / "dest/.keep", "");
  writeFile(dir / "huge.zip", zip);
  auto out = run(extractJob(dir / "huge.zip", dir / "dest"));
  ASSERT_FALSE(out.ok());
  // planExtract compares the listing's total with the free space before execute makes its work
  // folder, so four bytes of real data still fail as 1 PiB.
  EXPECT_EQ(out.error().text(), "目标磁盘空间不足");
  EXPECT_EQ(listNames(dir / "dest"), std::vector<std::string>{".keep"});
}

// A ZIP64 entry that declares 3 GiB and inflates to ten bytes: no more
// space is reserved for it than its few compressed bytes can give, and it
// fails as damaged once its data ends short. The reservation is seen from
// the progress report that follows the first write.
class ZipInProcess : public ExecuteBase {
 protected:
  testing::ScopedEnv zip_way_{"TOVRIX_ZIP_ENGINE", nullptr};
};

TEST_F(ZipInProcess, DeclaredSizeTheDataCannotReachReservesNothing) {
  struct statvfs disk;
  ASSERT_EQ(statvfs(dir.path().c_str(), &disk), 0);
  const uint64_t declared = uint64_t(3) << 30;
  // The job must get past planExtract's check of free space, which needs the declared 3 GiB. Twice
  // that is asked for, so that other writers on the disk are unlikely to change the outcome during
  // the run.
  if (uint64_t(disk.f_bavail) * disk.f_frsize < 2 * declared) GTEST_SKIP() << "needs 6 GiB free";
  auto le = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xff);
  };
  const std::string name = "huge.bin", text = "0123456789", data = testing::rawDeflate(text);
  const uint32_t sum = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size())));
  std::string extra;
  le(extra, 1, 2);
  le(extra, 16, 2);
  le(extra, declared, 8);
  le(extra, data.size(), 8);
  std::string zip, central;
  le(zip, 0x04034b50, 4);
  // Laid out like the header in the test above, but with method 8, deflate, since here the data
  // has to inflate and then end short of its declared size.
  for (uint64_t v : {45, 0, 8, 0, 0x5821}) le(zip, v, 2);
  for (uint64_t v : {uint64_t(sum), uint64_t(0xFFFFFFFF), uint64_t(0xFFFFFFFF)}) le(zip, v, 4);
  le(zip, name.size(), 2);
  le(zip, extra.size(), 2);
  zip += name + extra + data;
  le(central, 0x02014b50, 4);
  for (uint64_t v : {45, 45, 0, 8, 0, 0x5821}) le(central, v, 2);
  for (uint64_t v : {uint64_t(sum), uint64_t(0xFFFFFFFF), uint64_t(0xFFFFFFFF)}) le(central, v, 4);
  for (uint64_t v : {name.size(), extra.size(), size_t(0), size_t(0), size_t(0)}) le(central, v, 2);
  le(central, 0x20, 4);
  le(central, 0, 4);
  central += name + extra;
  const uint64_t central_offset = zip.size();
  zip += central;
  le(zip, 0x06054b50, 4);
  for (uint64_t v : {0, 0, 1, 1}) le(zip, v, 2);
  le(zip, central.size(), 4);
  le(zip, central_offset, 4);
  le(zip, 0, 2);
  writeFile(dir / "dest/.keep", "");
  writeFile(dir / "huge.zip", zip);
  // Stays at -1 unless a report finds the file on disk, so the later check for at least 0 shows
  // that the measurement took place at all.
  int64_t reserved = -1;
  auto look = [&](const Progress&) {
    for (const auto& name : listNames(dir / "dest")) {
      struct stat st;
      if (name.starts_with(".tovrix-") && stat((dir / "dest/" + name + "/result/huge.bin").c_str(), &st) == 0) {
        // st_blocks counts units of 512 bytes that are really allocated, which is what a
        // reservation changes; the file's length could be large without taking space. The largest
        // value seen is kept.
        reserved = std::max<int64_t>(reserved, int64_t(st.st_blocks) * 512);
      }
    }
  };
  // The callback looks into the work folder while the job is still running, because that folder is
  // gone once execute returns.
  auto out = run(extractJob(dir / "huge.zip", dir / "dest"), look);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "压缩包已损坏");
  EXPECT_GE(reserved, 0) << "the progress report came after the first write";
  // Less than 1 MiB may be allocated for an entry that declares 3 GiB.
  EXPECT_LT(reserved, int64_t(1) << 20);
  EXPECT_EQ(listNames(dir / "dest"), std::vector<std::string>{".keep"});
}

// Entries made on MS-DOS or Windows separate folders with backslashes: the
// folders are made, as bsdtar makes them (unzip too, for the ASCII names),
// also for a legacy GBK name, whose backslash is found once it is decoded.
// The engine writes such names as they are stored, so the case runs
// in-process only.
TEST_F(ZipInProcess, BackslashesOfWindowsEntriesSeparateFolders) {
  writeFile(dir / "bs.zip", testing::rawZip({{"d\\a.txt", "A"},
                                              {"d\\e\\b.txt", "B"},
                                              {"top.txt", "T"},
                                              {"\xC3\xA4\\\xC3\xBC.txt", "U", true}}));
  sh("mkdir " + quote(dir / "bsdtar") + " && bsdtar -xf " + quote(dir / "bs.zip") + " -C " + quote(dir / "bsdtar"));
  sh("mkdir -p " + quote(dir / "out"));
  auto out = run(extractJob(dir / "bs.zip", dir / "out"));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(testing::listTree(*out), testing::listTree(dir / "bsdtar"));
  EXPECT_EQ(readFile(*out + "/d/e/b.txt"), "B");

  // Folder and file are encoded separately and joined by a backslash byte, so decoding and
  // splitting must work together: the decoded names have to appear as a folder and a file in it.
  // The second entry must land in the same folder.
  const std::string folder = testing::encodeText("资料", "GBK"), file = testing::encodeText("表.txt", "GBK");
  writeFile(dir / "gbk.zip", testing::rawZip({{folder + "\\" + file, "G"}, {folder + "\\x.txt", "X"}}));
  auto gbk = run(extractJob(dir / "gbk.zip", dir / "out"));
  ASSERT_TRUE(gbk.ok()) << gbk.error().text();
  EXPECT_EQ(readFile(*gbk + "/资料/表.txt"), "G");
  EXPECT_EQ(readFile(*gbk + "/资料/x.txt"), "X");
}

// Entries that share their compressed bytes (the overlapping "zip bomb")
// are refused before anything is written, whoever would have extracted them;
// so is the same archive met inside another with a deep job.
TEST_P(Execute, OverlappingZipsAreRefusedBeforeAnythingIsWritten) {
  const std::string overlapping = "压缩包的条目数据相互重叠或超出文件大小，可能是恶意构造的压缩包，已停止解压";
  static const struct {
    const char* name;
    bool quoted;
  } cases[] = {{"entries quoting the next local header", true}, {"records sharing one local header", false}};
  for (const auto& c : cases) {
    Scratch work;
    writeFile(work / "dest/.keep", "");
    // The archive lies in the destination itself, so the listing afterwards has to show it
    // unchanged beside the marker and nothing else.
    writeFile(work / "dest/bomb.zip", testing::overlappingZip(6, 200000, c.quoted));
    auto out = run(extractJob(work / "dest/bomb.zip"));
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().text(), overlapping) << c.name;
    EXPECT_EQ(listNames(work / "dest"), (std::vector<std::string>{".keep", "bomb.zip"})) << c.name;

    // -mx0 stores the inner archive as it is. The outer ZIP is sound and its own entries can be
    // extracted; the refusal has to come from the nested layer.
    sh("cd " + quote(work / "dest") + " && " + quote(testing::realEnginePath()) +
       " a -tzip -mx0 ../outer.zip bomb.zip >/dev/null");
    Job deep = extractJob(work / "outer.zip", work / "dest");
    deep.deep = true;
    out = run(deep);
    ASSERT_FALSE(out.ok()) << c.name;
    // Searched for and not compared whole, so that the nested layer may add words around the
    // sentence.
    EXPECT_NE(out.error().text().find(overlapping), std::string::npos) << c.name << ": " << out.error().text();
    // The refusal inside also discards what the outer layer had already extracted, as publishing
    // comes after the nested archives.
    EXPECT_EQ(listNames(work / "dest"), (std::vector<std::string>{".keep", "bomb.zip"})) << c.name;
  }
}

TEST_P(Execute, ProgressRisesWithSpeed) {
  writeFile(dir / "big.bin", testing::sampleBytes(20 << 20));
  std::vector<Progress> seen;
  auto out = run(packJob(dir / "big.bin", dir.path(), "zip", "", 1), [&](const Progress& p) { seen.push_back(p); });
  ASSERT_TRUE(out.ok()) << out.error().text();
  // Strictly greater, not just sorted: JobProgress drops a percentage that is not above the last
  // one it reported.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].p, seen[i - 1].p);
  for (const auto& p : seen) EXPECT_LE(p.p, 99);

  makeTree(dir / "folder");
  seen.clear();
  ASSERT_TRUE(run(packJob(dir / "folder", dir.path(), "7z"), [&](const Progress& p) { seen.push_back(p); }).ok());
  // For a folder planPack sets the byte total to 0, and the speed is total * p / 100 divided by
  // the elapsed time, so it comes out as 0 at each percentage.
  for (const auto& p : seen) EXPECT_EQ(p.speed, 0) << "a folder's byte total is unknown";
}

TEST_P(Execute, EncryptedArchiveWithoutPasswordStopsBeforeExtracting) {
  writeFile(dir / "src/a.txt", "secret");
  sh("cd " + quote(dir / "src") + " && zip -q -P pw ../e.zip a.txt");
  auto out = run(extractJob(dir / "e.zip"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "请输入解压密码");
  // The job has no folder of its own, so the destination is `dir`, and a work folder left behind
  // would appear in this list.
  EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"e.zip", "src"}));
}

TEST_P(Execute, VolumeSetIsExtractedOnceFromAnyVolume) {
  writeFile(dir / "src/r.bin", testing::sampleBytes(300000));
  // Stored without compression, 300000 bytes in volumes of 102400 make three files, the last one
  // only partly filled.
  sh("cd " + quote(dir / "src") + " && 7zz a -bso0 -bsp0 -mx=0 -v100k ../set.7z r.bin && mkdir ../x");
  auto out = run(extractJob(dir / "set.7z.002", dir / "x"));
  ASSERT_TRUE(out.ok()) << out.error().text();
  // Although the job names the second volume, the result carries the title of the set.
  EXPECT_EQ(*out, dir / "x/set");
  EXPECT_EQ(readFile(*out + "/r.bin"), readFile(dir / "src/r.bin"));
  // Removing the middle volume leaves 001 and 003, so the gap can be seen in the file names and
  // the sentence can name the volume that is missing.
  sh("rm " + quote(dir / "set.7z.002"));
  out = run(extractJob(dir / "set.7z.001", dir / "x"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "缺少分卷 set.7z.002");
}

// Which ZIPs the in-process extractor takes, decided before anything is
// written: the engine here is a script that only lists, and records that
// it was asked to extract.
class ZipRouting : public ExecuteBase {
 protected:
  testing::ScopedEnv zip_way_{"TOVRIX_ZIP_ENGINE", nullptr};
};

TEST_F(ZipRouting, WhatTheEngineGetsIsDecidedBeforeWriting) {
  std::string script = dir / "engine.sh";
  // For the command "x" the script leaves the marker `extracted` and fails with status 2; other
  // commands are passed to the real engine. Listing therefore works as usual, and the marker shows
  // who was chosen to extract.
  writeFile(script, "#!/bin/sh\nif [ \"$1\" = x ]; then touch \"$(dirname \"$0\")/extracted\"; exit 2; fi\nexec " +
                        quote(testing::realEnginePath()) + " \"$@\"\n");
  sh("chmod +x " + quote(script));
  writeFile(dir / "src/a.txt", testing::sampleBytes(5000));
  writeFile(dir / "src/sub/b.txt", "bee");
  sh("ln -s a.txt " + quote(dir / "src/link"));
  const std::string engine7z = quote(testing::realEnginePath());
  static const struct {
    const char* name;
    const char* make;  // run in src/, writes ../t.zip
    const char* password;
    bool engine;
  } cases[] = {
      {"deflated", "zip -qr ../t.zip a.txt sub", "", false},
      {"stored", "zip -qr0 ../t.zip a.txt sub", "", false},
      {"bzip2", "zip -qr -Z bzip2 ../t.zip a.txt sub", "", false},
      {"with a link", "zip -qry ../t.zip a.txt sub link", "", false},
      {"ZipCrypto", "zip -qr -P pw ../t.zip a.txt sub", "pw", false},
      {"WinZip AES", "%7Z% a -tzip -ppw -mem=AES256 ../t.zip a.txt sub >/dev/null", "pw", true},
      {"LZMA", "%7Z% a -tzip -m0=LZMA ../t.zip a.txt sub >/dev/null", "", true},
      {"self-extractor", "zip -qr ../p.zip a.txt sub && cat /bin/true ../p.zip > ../t.zip && zip -qA ../t.zip", "", true},
  };
  for (const auto& c : cases) {
    std::string make = c.make;
    // Puts the quoted engine path in place of the four characters of %7Z%. The loop ends when no
    // placeholder is found, so the path itself must not contain one.
    for (size_t at = make.find("%7Z%"); at != std::string::npos; at = make.find("%7Z%")) make.replace(at, 4, engine7z);
    // The old archive goes because zip and 7z add to an archive that exists, and the old marker
    // goes because it would speak for the previous case.
    sh("cd " + quote(dir / "src") + " && rm -f ../t.zip ../p.zip ../extracted && " + make);
    writeFile(dir / "dest/.keep", "");
    Job job = extractJob(dir / "t.zip", dir / "dest");
    job.password = c.password;
    auto out = Engine{script}.execute(Context::background(), nullptr, job);
    EXPECT_EQ(exists(dir / "extracted"), c.engine) << c.name;
    if (c.engine) {
      EXPECT_FALSE(out.ok()) << c.name;
      // The engine's failure is expected here. The case then also shows that a failed extraction
      // leaves the destination as it was, with no fallback to the other extractor.
      EXPECT_EQ(listNames(dir / "dest"), std::vector<std::string>{".keep"}) << c.name;
    } else {
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text();
      EXPECT_EQ(readFile(*out + "/a.txt"), readFile(dir / "src/a.txt")) << c.name;
      EXPECT_EQ(readFile(*out + "/sub/b.txt"), "bee") << c.name;
    }
    sh("rm -rf " + quote(dir / "dest"));
  }
  // Two entries on one path, and a name that is not in its cleaned form.
  for (const auto& entries : {std::vector<testing::RawZipEntry>{{"a.txt", "1"}, {"a.txt", "2"}},
                              std::vector<testing::RawZipEntry>{{"x//a.txt", "1"}}}) {
    sh("rm -f " + quote(dir / "extracted"));
    writeFile(dir / "t.zip", testing::rawZip(entries));
    writeFile(dir / "dest/.keep", "");
    auto out = Engine{script}.execute(Context::background(), nullptr, extractJob(dir / "t.zip", dir / "dest"));
    // Both archives are left to the engine. Only the route matters, so the outcome of the job is
    // not looked at.
    EXPECT_TRUE(exists(dir / "extracted")) << entries[0].name;
    sh("rm -rf " + quote(dir / "dest"));
  }
}

// The in-process extractor's threads and buffers belong to the process:
// jobs after the first start no thread, also after a job that was
// cancelled or that failed, and the next job still extracts.
class ZipPool : public ExecuteBase {
 protected:
  testing::ScopedEnv zip_way_{"TOVRIX_ZIP_ENGINE", nullptr};
  // Linux keeps one folder per live thread of the process in /proc/self/task, so the number of
  // names is the number of threads, whoever started them.
  static size_t threadsNow() { return listNames("/proc/self/task").size(); }
};

TEST_F(ZipPool, StartedOncePerProcessAcrossJobs) {
  // 640 small files: ten batches, so every job wants helpers.
  sh("cd " + quote(dir.path()) + " && python3 -c \"import zipfile\n"
     "z = zipfile.ZipFile('many.zip', 'w', zipfile.ZIP_DEFLATED)\n"
     "for i in range(640): z.writestr('d/f%03d.txt' % i, 'line %d\\n' % i * 20)\n\"");
  writeFile(dir / "dest/.keep", "");
  auto extractOnce = [&](const Context& ctx = Context::background(), const ProgressFn& progress = nullptr) {
    return run(extractJob(dir / "many.zip", dir / "dest"), progress, ctx);
  };
  auto first = extractOnce();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(readFile(*first + "/d/f639.txt").size(), std::string("line 639\n").size() * 20);
  // The first job may start the pool, so the count is taken after it and serves as the baseline
  // for the rest of the test.
  const int started = poolThreadsStarted();
  if (zipThreads() > 1 && std::thread::hardware_concurrency() > 1) {
    // Helpers are expected only where both the setting and the machine allow more than one thread;
    // elsewhere a count of 0 is fine.
    EXPECT_GT(started, 0);
  }
  const size_t threads = threadsNow();
  // These runs share one destination. Their results are published beside the first one under
  // numbered names, so the first stays in place for the comparison at the end.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(extractOnce().ok());
  EXPECT_EQ(poolThreadsStarted(), started);
  EXPECT_EQ(threadsNow(), threads);

  // Cancelled as soon as the writing begins.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The callback runs inside the job, so the first report cancels the context the job itself is
  // using.
  auto cancelled = extractOnce(ctx, [&](const Progress&) { cancel(); });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(poolThreadsStarted(), started);

  // Damaged: the last entry's data flipped (its CRC-32 no longer matches).
  std::string bytes = readFile(dir / "many.zip");
  std::string damaged_zip = bytes;
  // Local headers come before the central directory, so the last signature of this kind belongs to
  // the last entry. The length 4 is given explicitly for the bytes that are not text.
  size_t last_local = damaged_zip.rfind(std::string("PK\x03\x04", 4));
  // 30 bytes of fixed header and 10 of the name "d/f639.txt" lead to the entry's data, and 2 more
  // to its third byte.
  damaged_zip[last_local + 30 + std::string("d/f639.txt").size() + 2] ^= 0x55;
  writeFile(dir / "damaged.zip", damaged_zip);
  auto failed = run(extractJob(dir / "damaged.zip", dir / "dest"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(poolThreadsStarted(), started);

  // A full extraction after a cancelled and a failed job shows that neither left the shared
  // threads or buffers in a state that harms the next one.
  auto after = extractOnce();
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(readFile(*after + "/d/f000.txt"), readFile(*first + "/d/f000.txt"));
  EXPECT_EQ(poolThreadsStarted(), started);
  EXPECT_EQ(threadsNow(), threads);
}

TEST_F(ExecuteByScript, CancelledEngineRunLeavesNothing) {
  // Lists with the real engine; extraction prints 5% and waits to be killed.
  std::string script = dir / "engine.sh";
  // The percentage goes to standard error, where -bsp2 sends the engine's progress. `exec`
  // replaces the shell with sleep, so killing the engine process kills the sleeper itself and
  // leaves no child behind.
  writeFile(script, "#!/bin/sh\nif [ \"$1\" = x ]; then printf ' 5%%' >&2; exec sleep 600; fi\nexec " + quote(testing::realEnginePath()) + " \"$@\"\n");
  sh("chmod +x " + quote(script));
  writeFile(dir / "src/a.txt", "x");
  sh("cd " + quote(dir / "src") + " && zip -q ../a.zip a.txt");
  writeFile(dir / "dest/.keep", "");
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Job job = extractJob(dir / "a.zip", dir / "dest");
  // The reported 5% triggers the cancel, so it is certain that extraction had begun and a work
  // folder existed.
  auto out = Engine{script}.execute(ctx, [&](const Progress&) { cancel(); }, job);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(listNames(dir / "dest"), std::vector<std::string>{".keep"});
}

// Cancels `cancel` as soon as `folder` holds a work folder with content.
void cancelWhenWorkStarts(const std::string& folder, const std::string& prefix, const CancelFn& cancel,
                          std::atomic<bool>& stop) {
  while (!stop) {
    for (const auto& name : listNames(folder)) {
      // An empty work folder is not enough: its recursive listing must show something, so that the
      // cancel falls within the writing and not before it.
      if (name.starts_with(prefix) && !listNames(folder + "/" + name, true).empty()) {
        cancel();
        return;
      }
    }
    // Polls without sleeping, so that a short stage is not missed; `stop` ends the loop if the job
    // finishes unseen.
    std::this_thread::yield();
  }
}

// Covers stages that run inside this process: a stream, a ZIP, the joining of raw pieces and the
// conversion of a raw disc image. The signature in game.bin is written at 37648, which is 16
// sectors of 2352 bytes (37632) plus the 16 bytes that precede a sector's data.
TEST_P(Execute, CancelledInProcessStagesLeaveNothing) {
  // Large enough that the stage is still running when the watcher sees it.
  sh("head -c 1073741824 /dev/zero | lz4 -q -1 > " + quote(dir / "zeros.bin.lz4"));
  sh("cd " + quote(dir.path()) + " && head -c 1073741824 /dev/zero > zeros.bin && zip -q -1 zeros.zip zeros.bin && rm zeros.bin");
  // Two pieces of 300 MiB each have to be joined in an input folder before anything can be
  // extracted, and copying that much gives the watcher time to see it.
  sh("head -c 314572800 /dev/zero > " + quote(dir / "v.img.part1") + " && cp " + quote(dir / "v.img.part1") + " " +
     quote(dir / "v.img.part2"));
  // A raw 2352-byte image: all zeros but the volume descriptor signature.
  sh("truncate -s 629145600 " + quote(dir / "game.bin") + " && printf '\\001CD001\\001' | dd of=" +
     quote(dir / "game.bin") + " bs=1 seek=37648 conv=notrunc status=none");
  static const struct {
    const char* file;
    // The kind of folder the watcher waits for, which picks the stage to be cancelled: the input
    // folder for preparation, the work folder for extraction.
    const char* prefix;
  } cases[] = {{"zeros.bin.lz4", ".tovrix-"},
               {"zeros.zip", ".tovrix-"},
               {"v.img.part1", ".tovrix-input-"},
               {"game.bin", ".tovrix-input-"}};
  for (const auto& c : cases) {
    std::string dest = dir / (std::string("dest-") + c.file);
    writeFile(dest + "/.keep", "");
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::atomic<bool> stop{false};
    std::thread watcher(cancelWhenWorkStarts, dest, c.prefix, cancel, std::ref(stop));
    auto out = run(extractJob(dir / c.file, dest), nullptr, ctx);
    // The flag is set before join, or a watcher that never saw a work folder would loop for ever.
    // Both come before the assertions, because returning with a thread that has not been joined
    // ends the process.
    stop = true;
    watcher.join();
    ASSERT_FALSE(out.ok()) << c.file;
    EXPECT_EQ(out.error().kind(), ErrorKind::kCancelled) << c.file << ": " << out.error().text();
    EXPECT_EQ(listNames(dest), std::vector<std::string>{".keep"}) << c.file;
  }
}

TEST_F(ExecuteByScript, CancelledNestedJobLeavesNothing) {
  // The first extraction runs for real; the nested one signals and waits to be killed.
  std::string script = dir / "engine.sh";
  // The first "x" leaves `first-done` and goes on to the real engine. The second finds that file,
  // leaves `hanging` and sleeps, so the two layers can be told apart although both call the same
  // script.
  writeFile(script,
            "#!/bin/sh\nif [ \"$1\" = x ] && [ -e \"$(dirname \"$0\")/first-done\" ]; then\n"
            "  touch \"$(dirname \"$0\")/hanging\"; exec sleep 600\nfi\n"
            "[ \"$1\" = x ] && touch \"$(dirname \"$0\")/first-done\"\nexec " + quote(testing::realEnginePath()) + " \"$@\"\n");
  sh("chmod +x " + quote(script));
  writeFile(dir / "inner/f.txt", "f");
  sh("cd " + quote(dir / "inner") + " && zip -q ../inner.zip f.txt && mkdir ../outer && mv ../inner.zip ../outer/ && cd ../outer && zip -q ../outer.zip inner.zip");
  writeFile(dir / "dest/.keep", "");
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Waits until the nested extraction has announced itself and then cancels, so the parent's work
  // folder already holds the extracted inner archive at that moment.
  std::thread watcher([&, cancel = cancel] {
    while (!exists(dir / "hanging")) std::this_thread::yield();
    cancel();
  });
  Job job = extractJob(dir / "outer.zip", dir / "dest");
  job.deep = true;
  auto out = Engine{script}.execute(ctx, nullptr, job);
  watcher.join();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ErrorKind::kCancelled) << out.error().text();
  EXPECT_EQ(listNames(dir / "dest"), std::vector<std::string>{".keep"});
}

// A source release: a chain of library links, a link to a folder and a
// hard link, as GNU tar stores them.
void makeRelease(const Scratch& dir) {
  writeFile(dir / "src/proj-1.0/lib/libfoo.so.1.2", "library");
  writeFile(dir / "src/proj-1.0/docs/readme.txt", "read me");
  sh("cd " + quote(dir / "src/proj-1.0") +
     " && ln -s libfoo.so.1.2 lib/libfoo.so.1 && ln -s libfoo.so.1 lib/libfoo.so && ln -s docs manual"
     " && ln docs/readme.txt README");
}

std::string linkTarget(const std::string& path) {
  char buf[4096];
  // readlink returns the length and writes no NUL, so the string is built from the count. A path
  // that is no link gives -1 and an empty string, which then differs from the expected target.
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, size_t(n));
}

void expectRelease(const std::string& folder) {
  EXPECT_EQ(listNames(folder + "/proj-1.0"), (std::vector<std::string>{"README", "docs", "lib", "manual"}))
      << folder;
  EXPECT_EQ(listNames(folder + "/proj-1.0/lib"),
            (std::vector<std::string>{"libfoo.so", "libfoo.so.1", "libfoo.so.1.2"}))
      << folder;
  EXPECT_EQ(linkTarget(folder + "/proj-1.0/lib/libfoo.so"), "libfoo.so.1");
  EXPECT_EQ(linkTarget(folder + "/proj-1.0/lib/libfoo.so.1"), "libfoo.so.1.2");
  EXPECT_EQ(linkTarget(folder + "/proj-1.0/manual"), "docs");
  // Reading by the shortest name follows both links of the chain to the real file, so this fails
  // if one of them is broken.
  EXPECT_EQ(readFile(folder + "/proj-1.0/lib/libfoo.so"), "library");
  EXPECT_EQ(readFile(folder + "/proj-1.0/manual/readme.txt"), "read me");
  struct stat st;
  ASSERT_EQ(stat((folder + "/proj-1.0/README").c_str(), &st), 0);
  // README and docs/readme.txt must share one inode. An extractor that wrote two copies would give
  // the same contents but a count of 1.
  EXPECT_EQ(st.st_nlink, 2u) << "the hard link is a hard link";
}

TEST_P(Execute, ReleaseTarballsWithLinksExtractWhole) {
  makeRelease(dir);
  struct Case {
    const char* name;
    const char* make;  // run in dir/src
  } cases[] = {
      {"proj.tar", "tar cf ../proj.tar proj-1.0"},
      {"proj.tar.gz", "tar czf ../proj.tar.gz proj-1.0"},
      {"proj.tar.bz2", "tar cjf ../proj.tar.bz2 proj-1.0"},
      {"proj.tar.xz", "tar cJf ../proj.tar.xz proj-1.0"},
      {"proj.tar.zst", "tar --zstd -cf ../proj.tar.zst proj-1.0"},
      {"proj.tar.lz", "tar --lzip -cf ../proj.tar.lz proj-1.0"},
      {"proj.tar.lz4", "tar cf - proj-1.0 | lz4 -q > ../proj.tar.lz4"},
      {"proj.tar.br", "tar cf - proj-1.0 | brotli -c > ../proj.tar.br"},
  };
  sh("mkdir " + quote(dir / "x"));
  for (const Case& c : cases) {
    sh("cd " + quote(dir / "src") + " && " + c.make);
    auto out = run(extractJob(dir / c.name, dir / "x"));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    // The title loses the compression suffix and ".tar" as well, so all the archives in the table
    // lead to the same name.
    EXPECT_EQ(*out, dir / "x/proj") << c.name;
    expectRelease(*out);
    // Frees the name for the next archive, which would otherwise be published as "proj (1)".
    sh("rm -rf " + quote(*out));
  }
  EXPECT_EQ(listNames(dir / "x"), std::vector<std::string>{});
}

TEST_P(Execute, ReleaseTarballInsideAZipExtractsWholeWithDeep) {
  makeRelease(dir);
  sh("cd " + quote(dir / "src") +
     " && tar czf ../proj-1.0.tar.gz proj-1.0 && cd .. && zip -q bundle.zip proj-1.0.tar.gz");
  Job job = extractJob(dir / "bundle.zip", dir.path());
  job.deep = true;
  auto out = run(job);
  ASSERT_TRUE(out.ok()) << out.error().text();
  // The nested archive is unpacked into a folder named after it, and its own top folder has the
  // same name. The release is therefore found two levels down, in proj-1.0/proj-1.0.
  expectRelease(*out + "/proj-1.0");
  EXPECT_FALSE(exists(*out + "/proj-1.0.tar.gz")) << "the unpacked archive is removed";
}

TEST_P(Execute, RefusedCompressedTarLeavesNothing) {
  writeFile(dir / "src/sub/f", "x");
  // `sub/up` leads to the folder above `sub`, so `up/..` leads one level higher and out of the
  // archive. Read as plain text, sub/up/.. would seem to be `sub`; the escape shows only when the
  // first link is followed.
  sh("cd " + quote(dir / "src") +
     " && ln -s .. sub/up && ln -s up/.. sub/escape && tar czf ../esc.tar.gz sub");
  sh("mkdir " + quote(dir / "x"));
  sh("cd " + quote(dir / "src") + " && tar cf ../esc.tar sub");
  // The plain TAR and the compressed one take different routes: the compressed one is checked
  // member by member as it is written. Both must end with the same sentence and an empty
  // destination.
  for (const char* name : {"esc.tar", "esc.tar.gz"}) {
    auto out = run(extractJob(dir / name, dir / "x"));
    ASSERT_FALSE(out.ok()) << name;
    EXPECT_EQ(out.error().text(), "压缩包包含越界、循环或失效链接，已停止解压") << name;
    EXPECT_EQ(listNames(dir / "x"), std::vector<std::string>{}) << name;
  }
}

TEST_P(Execute, CompressedTarReportsProgressAndStopsWhenCancelledLeavingNothing) {
  for (int i = 0; i < 8; ++i) {
    // The parts differ by seed, i + 1, so one part cannot pass for another; part0 is the one made
    // with seed 1.
    writeFile(dir / ("src/big/part" + std::to_string(i)), testing::sampleBytes(1 << 20, uint32_t(i + 1)));
  }
  sh("cd " + quote(dir / "src") + " && ln -s part0 big/first && tar czf ../big.tar.gz big");
  sh("mkdir " + quote(dir / "x") + " " + quote(dir / "y"));
  std::vector<int> seen;
  auto whole =
      run(extractJob(dir / "big.tar.gz", dir / "x"), [&](const Progress& p) { seen.push_back(p.p); });
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // `first` is a link to part0, so reading it must give the bytes of seed 1.
  EXPECT_EQ(readFile(*whole + "/big/first"), testing::sampleBytes(1 << 20, 1));

  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Cancels at the first report, when part of the TAR may already be in the work folder.
  auto stopped = run(extractJob(dir / "big.tar.gz", dir / "y"), [&](const Progress&) { cancel(); }, ctx);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind(), ErrorKind::kCancelled) << stopped.error().text();
  EXPECT_EQ(listNames(dir / "y"), std::vector<std::string>{});
}

TEST_P(Execute, FoldersWithLinksLeadingOutsideAreRefusedBeforeAnythingIsWritten) {
  // In these lists a trailing slash means a folder, and name@target a link. The last two cases
  // look harmless as text: with `d` leading to the top folder, "d/.." is one above it.
  // "deep/in/../.." first becomes `sub` through the link `in`, then the top folder, and the last
  // ".." leaves it.
  static const struct {
    const char* label;
    std::vector<std::string> files;  // under box/, as makeFiles takes them
    const char* link;                // the link the sentence names
  } cases[] = {
      {"absolute target", {"box/a.txt", "box/l@/etc/passwd"}, "l"},
      {"climbs out", {"box/sub/", "box/sub/l@../../secret.txt"}, "sub/l"},
      {"a sibling that starts alike", {"box/l@../box2/x"}, "l"},
      {"climbs through a link to the top", {"box/d@.", "box/e@d/.."}, "e"},
      {"through a folder link",
       {"box/sub/", "box/deep/", "box/deep/in@../sub", "box/up@deep/in/../.."},
       "up"},
  };
  for (const auto& c : cases) {
    Scratch work;
    writeFile(work / "secret.txt", "secret");
    // Makes the target of the sibling case real. "box2" begins with "box", so a test that compared
    // bare prefixes would take it for a path inside.
    writeFile(work / "box2/x", "x");
    ASSERT_EQ(mkdir((work / "box").c_str(), 0755), 0);
    testing::makeFiles(work, c.files);
    writeFile(work / "out/.keep", "");
    for (const char* format : {"zip", "7z"}) {
      auto packed = run(packJob(work / "box", work / "out", format));
      ASSERT_FALSE(packed.ok()) << c.label << " " << format;
      // The sentence gives the link's path inside the packed folder, "sub/l" for example, without
      // "box" in front.
      EXPECT_EQ(packed.error().text(), std::string("文件夹中有指向文件夹之外的链接，无法压缩：") + c.link)
          << c.label << " " << format;
      EXPECT_EQ(listNames(work / "out"), std::vector<std::string>{".keep"}) << c.label << " " << format;
    }
  }
}

TEST_P(Execute, LinksInsideThePackedFolderAreStoredAsLinks) {
  static const struct {
    const char* label;
    std::vector<std::string> files;
    // False for a dangling link and for a loop: packing them must succeed, but there is no
    // readable target to look at after extraction.
    bool extract;  // look at the links in the result
  } cases[] = {
      {"to a file and back up",
       {"box/sub/", "box/sub/f", "box/l@sub/f", "box/sub/back@../l", "box/self@."},
       true},
      {"dangling inside", {"box/gone@nothere"}, false},
      {"a loop", {"box/a@b", "box/b@a"}, false},
  };
  for (const auto& c : cases) {
    Scratch work;
    ASSERT_EQ(mkdir((work / "box").c_str(), 0755), 0);
    testing::makeFiles(work, c.files);
    for (const char* format : {"zip", "7z"}) {
      std::string label = std::string(c.label) + " " + format;
      std::string out = work / (std::string("out-") + format);
      writeFile(out + "/.keep", "");
      auto packed = run(packJob(work / "box", out, format));
      ASSERT_TRUE(packed.ok()) << label << ": " << packed.error().text();
      if (!c.extract) continue;
      if (std::string(format) == "7z") {
        // Our own extractor refuses 7Z links, which it cannot check before
        // writing; the engine's listing shows them stored as links.
        std::string listing = work / "listing";
        sh(quote(testing::realEnginePath()) + " l -slt " + quote(*packed) + " > " + quote(listing));
        std::string text = readFile(listing);
        for (const auto& file : c.files) {
          size_t at = file.find('@');
          if (at == std::string::npos) continue;
          // The newline makes the search match a whole path, and the search for the attributes
          // starts from this entry, so the line found is the first one after it.
          size_t entry = text.find("Path = " + file.substr(0, at) + "\n");
          ASSERT_NE(entry, std::string::npos) << label << ": " << file;
          size_t attributes = text.find("Attributes = ", entry);
          ASSERT_NE(attributes, std::string::npos) << label << ": " << file;
          // "Attributes = " has 13 characters. The value has two groups, as in "A lrwxrwxrwx", so
          // the text after the next space is the Unix mode, where the leading l marks a link.
          EXPECT_EQ(text.substr(text.find(' ', attributes + 13) + 1, 4), "lrwx") << label << ": " << file;
        }
        continue;
      }
      std::string extracted = work / "x";
      writeFile(extracted + "/.keep", "");
      auto published = run(extractJob(*packed, extracted));
      ASSERT_TRUE(published.ok()) << label << ": " << published.error().text();
      for (const auto& file : c.files) {
        size_t at = file.find('@');
        if (at == std::string::npos) continue;
        std::string link = *published + "/" + file.substr(0, at);
        struct stat st;
        // lstat describes the link itself; stat would follow it and report the type of its target.
        ASSERT_EQ(lstat(link.c_str(), &st), 0) << label << ": " << link;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << label << ": " << link << " is no link";
        char target[256] = {};
        ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << label << ": " << link;
        EXPECT_EQ(std::string(target), file.substr(at + 1)) << label;
      }
      // makeFiles gives a file its own listed path as content, so reading through `l` must yield
      // the path of `sub/f`.
      EXPECT_EQ(readFile(*published + "/box/l"), "box/sub/f") << label;
    }
  }
}

TEST_P(Execute, ALinkPickedForPackingPacksWhatItLeadsTo) {
  makeTree(dir / "docs");
  // The target is relative, so it is resolved from the folder that holds the link.
  ASSERT_EQ(symlink("docs", (dir / "shortcut").c_str()), 0);
  writeFile(dir / "out/.keep", "");
  auto packed = run(packJob(dir / "shortcut", dir / "out", "zip"));
  ASSERT_TRUE(packed.ok()) << packed.error().text();
  writeFile(dir / "x/.keep", "");
  auto extracted = run(extractJob(*packed, dir / "x"));
  ASSERT_TRUE(extracted.ok()) << extracted.error().text();
  // planSourceAndDestination swaps the link for its real path before it takes the base name, so
  // the archive's top folder is called `docs` and not `shortcut`.
  EXPECT_EQ(listNames(*extracted + "/docs", true), listNames(dir / "docs", true));
}

}  // namespace
}  // namespace tovrix
