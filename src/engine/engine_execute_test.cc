#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/engine.h"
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

class ExecuteBase : public ::testing::Test {
 protected:
  Result<std::string> run(Job job, const ProgressFn& progress = nullptr,
                          const Context& ctx = Context::background()) {
    return engine.execute(ctx, progress, job);
  }
  static Job extractJob(const std::string& file, const std::string& folder = "") {
    Job job;
    job.mode = JobMode::kExtract;
    job.file = file;
    job.folder = folder;
    return job;
  }
  static Job packJob(const std::string& file, const std::string& folder, const std::string& format,
                     const std::string& password = "", int level = 5) {
    Job job;
    job.mode = JobMode::kPack;
    job.file = file;
    job.folder = folder;
    job.format = *parsePackFormat(format);
    job.password = password;
    job.level = level;
    return job;
  }
  // Names in `folder` that a job may have left behind.
  static std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& name : listNames(folder)) {
      if (name.starts_with(".tovrix")) out.push_back(name);
    }
    return out;
  }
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
INSTANTIATE_TEST_SUITE_P(Zip, Execute, ::testing::ValuesIn(testing::kZipWays), testing::zipWayName);

// Cases whose scripted engine stands in for the real one: ZIPs go to it.
class ExecuteByScript : public ExecuteBase {
 protected:
  testing::ScopedEnv zip_engine_{"TOVRIX_ZIP_ENGINE", "1"};
};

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
    writeFile(work / "out/.keep", "");
    auto packed = run(packJob(source, work / "out", c.format, c.password));
    std::string label = std::string(c.format) + " password=" + c.password + " folder=" + std::to_string(c.folder);
    ASSERT_TRUE(packed.ok()) << label << ": " << packed.error().text();
    EXPECT_EQ(*packed, work / "out/" + std::string(c.folder ? "docs." : "a.txt.") + c.format) << label;

    Job extract = extractJob(*packed, work / "x");
    writeFile(work / "x/.keep", "");
    if (*c.password) {
      auto refused = run(extract);
      ASSERT_FALSE(refused.ok()) << label;
      EXPECT_TRUE(refused.error().text() == "请输入解压密码" || refused.error().text() == "请检查解压密码")
          << label << ": " << refused.error().text();
      extract.password = c.password;
    }
    auto extracted = run(extract);
    ASSERT_TRUE(extracted.ok()) << label << ": " << extracted.error().text();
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
  EXPECT_TRUE(args.starts_with("a\n-sccUTF-8\n-bsp2\n-spd\n-t7z\n-mx=5\n-p\n-mhe=on\n")) << args;
  EXPECT_TRUE(args.ends_with("/result.7z\n--\n./docs\n")) << args;
  EXPECT_EQ(readFile(dir / "cwd"), dir / "src\n");
  EXPECT_EQ(readFile(dir / "stdin"), "pw\n");
  EXPECT_EQ(leftovers(dir / "dest"), std::vector<std::string>{});

  job = packJob(dir / "src/docs", dir / "dest", "zip", "pw", 9);
  (void)recorder.execute(Context::background(), nullptr, job);
  args = readFile(dir / "args");
  EXPECT_NE(args.find("-tzip\n-mx=9\n-p\n-mem=AES256\n"), std::string::npos) << args;
  job.password = "";
  (void)recorder.execute(Context::background(), nullptr, job);
  args = readFile(dir / "args");
  EXPECT_EQ(args.find("-p\n"), std::string::npos) << args;
}

TEST_P(Execute, RefusedJobsCreateNothing) {
  makeTree(dir / "src");
  writeFile(dir / "a.zip.txt", "x");
  static const struct {
    const char* label;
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
    auto before = listNames(dir.path(), true);
    auto out = run(job);
    ASSERT_FALSE(out.ok()) << c.label;
    if (c.message) {
      EXPECT_EQ(out.error().text(), c.message) << c.label;
    } else {
      EXPECT_EQ(out.error().kind(), ErrorKind::kSystem) << c.label << ": " << out.error().text();
    }
    EXPECT_EQ(listNames(dir.path(), true), before) << c.label;
  }
  // Packing into the parent folder, and a 7Z with a Chinese password, are fine.
  Job ok = packJob(dir / "src", dir.path(), "7z", "密码");
  ASSERT_TRUE(run(ok).ok());
  Job empty_zip_password = packJob(dir / "src", dir.path(), "zip");
  ASSERT_TRUE(run(empty_zip_password).ok());
}

TEST_P(Execute, CollisionsArePublishedWithNumbers) {
  writeFile(dir / "photos/p.jpg", "jpg");
  writeFile(dir / "out/photos.zip", "taken");
  writeFile(dir / "out/photos (1).zip", "taken");
  auto out = run(packJob(dir / "photos", dir / "out", "zip"));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, dir / "out/photos (2).zip");
  EXPECT_EQ(readFile(dir / "out/photos.zip"), "taken");

  auto first = run(extractJob(*out));
  auto second = run(extractJob(*out));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, dir / "out/photos (2)");
  EXPECT_EQ(*second, dir / "out/photos (2) (1)");
}

TEST_P(Execute, TitlesOfExtractedFolders) {
  writeFile(dir / "src/f.txt", "x");
  sh("cd " + quote(dir / "src") + " && zip -q ../trip.zip f.txt && cp ../trip.zip '../...zip'");
  auto dots = run(extractJob(dir / "...zip"));
  ASSERT_TRUE(dots.ok()) << dots.error().text();
  EXPECT_EQ(*dots, dir / "解压文件");
  struct stat st;
  ASSERT_EQ(stat(dots->c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask) << "published with ordinary permissions";
}

TEST_P(Execute, CompressedTarCollapsesAndPlainStreamKeepsItsFile) {
  makeTree(dir / "data");
  sh("cd " + quote(dir.path()) + " && tar czf data.tar.gz data && tar cf - data | xz > data.txz");
  writeFile(dir / "photo", "not a tar at all");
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
  zip_source_t* src = zip_source_buffer(z, kData, sizeof kData - 1, 0);
  ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW), 0) << name;
  ASSERT_EQ(zip_close(z), 0);
}

TEST_P(Execute, UnsafePathsAreRefusedBeforeAnythingIsWritten) {
  for (const char* name : {"../evil.txt", "a/../../evil.txt", "/tmp/evil.txt", "C:/evil.txt", "..\\evil.txt"}) {
    Scratch work;
    writeFile(work / "dest/.keep", "");
    zipWithName(work / "dest/bad.zip", name);
    auto out = run(extractJob(work / "dest/bad.zip"));
    ASSERT_FALSE(out.ok()) << name;
    EXPECT_EQ(out.error().text(), "压缩包包含不安全路径") << name;
    EXPECT_EQ(listNames(work / "dest"), (std::vector<std::string>{".keep", "bad.zip"})) << name;
    EXPECT_EQ(listNames(work.path()), std::vector<std::string>{"dest"}) << name;
  }
}

// A damaged entry or a wrong password fails the job with the same sentence
// whoever extracts, and nothing is published.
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
      {"deflated data flipped", "zip -q ../d.zip text.txt small.txt", 4000, "", "分卷不完整或压缩包已损坏"},
      {"stored data flipped", "zip -q0 ../d.zip text.txt small.txt", 4000, "", "分卷不完整或压缩包已损坏"},
      {"wrong password", "zip -q -P right ../d.zip text.txt small.txt", -1, "wrong", "请检查解压密码"},
      {"no password", "zip -q -P right ../d.zip text.txt small.txt", -1, "", "请输入解压密码"},
  };
  for (const auto& c : cases) {
    sh("cd " + quote(dir / "src") + " && rm -f ../d.zip && " + c.make);
    if (c.flip >= 0) {
      std::string bytes = readFile(dir / "d.zip");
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
}

// A ZIP64 entry that declares 1 PiB: the free space is checked against the
// listing before anything is written.
TEST_P(Execute, ZipLargerThanTheFreeSpaceStopsBeforeWriting) {
  auto le = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xff);
  };
  const std::string name = "huge.bin", data = "tiny";
  const uint64_t declared = uint64_t(1) << 50;
  const uint32_t sum = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
  std::string extra;
  le(extra, 1, 2);
  le(extra, 16, 2);
  le(extra, declared, 8);
  le(extra, data.size(), 8);
  std::string zip, central;
  le(zip, 0x04034b50, 4);
  for (uint64_t v : {45, 0, 0, 0, 0x5821}) le(zip, v, 2);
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
  EXPECT_EQ(out.error().text(), "目标磁盘空间不足");
  EXPECT_EQ(listNames(dir / "dest"), std::vector<std::string>{".keep"});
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
    writeFile(work / "dest/bomb.zip", testing::overlappingZip(6, 200000, c.quoted));
    auto out = run(extractJob(work / "dest/bomb.zip"));
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().text(), overlapping) << c.name;
    EXPECT_EQ(listNames(work / "dest"), (std::vector<std::string>{".keep", "bomb.zip"})) << c.name;

    sh("cd " + quote(work / "dest") + " && " + quote(testing::realEnginePath()) +
       " a -tzip -mx0 ../outer.zip bomb.zip >/dev/null");
    Job deep = extractJob(work / "outer.zip", work / "dest");
    deep.deep = true;
    out = run(deep);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_NE(out.error().text().find(overlapping), std::string::npos) << c.name << ": " << out.error().text();
    EXPECT_EQ(listNames(work / "dest"), (std::vector<std::string>{".keep", "bomb.zip"})) << c.name;
  }
}

TEST_P(Execute, ProgressRisesWithSpeed) {
  writeFile(dir / "big.bin", testing::sampleBytes(20 << 20));
  std::vector<Progress> seen;
  auto out = run(packJob(dir / "big.bin", dir.path(), "zip", "", 1), [&](const Progress& p) { seen.push_back(p); });
  ASSERT_TRUE(out.ok()) << out.error().text();
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].p, seen[i - 1].p);
  for (const auto& p : seen) EXPECT_LE(p.p, 99);

  makeTree(dir / "folder");
  seen.clear();
  ASSERT_TRUE(run(packJob(dir / "folder", dir.path(), "7z"), [&](const Progress& p) { seen.push_back(p); }).ok());
  for (const auto& p : seen) EXPECT_EQ(p.speed, 0) << "a folder's byte total is unknown";
}

TEST_P(Execute, EncryptedArchiveWithoutPasswordStopsBeforeExtracting) {
  writeFile(dir / "src/a.txt", "secret");
  sh("cd " + quote(dir / "src") + " && zip -q -P pw ../e.zip a.txt");
  auto out = run(extractJob(dir / "e.zip"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "请输入解压密码");
  EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"e.zip", "src"}));
}

TEST_P(Execute, VolumeSetIsExtractedOnceFromAnyVolume) {
  writeFile(dir / "src/r.bin", testing::sampleBytes(300000));
  sh("cd " + quote(dir / "src") + " && 7zz a -bso0 -bsp0 -mx=0 -v100k ../set.7z r.bin && mkdir ../x");
  auto out = run(extractJob(dir / "set.7z.002", dir / "x"));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, dir / "x/set");
  EXPECT_EQ(readFile(*out + "/r.bin"), readFile(dir / "src/r.bin"));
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
    for (size_t at = make.find("%7Z%"); at != std::string::npos; at = make.find("%7Z%")) make.replace(at, 4, engine7z);
    sh("cd " + quote(dir / "src") + " && rm -f ../t.zip ../p.zip ../extracted && " + make);
    writeFile(dir / "dest/.keep", "");
    Job job = extractJob(dir / "t.zip", dir / "dest");
    job.password = c.password;
    auto out = Engine{script}.execute(Context::background(), nullptr, job);
    EXPECT_EQ(exists(dir / "extracted"), c.engine) << c.name;
    if (c.engine) {
      EXPECT_FALSE(out.ok()) << c.name;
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
    EXPECT_TRUE(exists(dir / "extracted")) << entries[0].name;
    sh("rm -rf " + quote(dir / "dest"));
  }
}

TEST_F(ExecuteByScript, CancelledEngineRunLeavesNothing) {
  // Lists with the real engine; extraction prints 5% and waits to be killed.
  std::string script = dir / "engine.sh";
  writeFile(script, "#!/bin/sh\nif [ \"$1\" = x ]; then printf ' 5%%' >&2; exec sleep 600; fi\nexec " + quote(testing::realEnginePath()) + " \"$@\"\n");
  sh("chmod +x " + quote(script));
  writeFile(dir / "src/a.txt", "x");
  sh("cd " + quote(dir / "src") + " && zip -q ../a.zip a.txt");
  writeFile(dir / "dest/.keep", "");
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Job job = extractJob(dir / "a.zip", dir / "dest");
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
      if (name.starts_with(prefix) && !listNames(folder + "/" + name, true).empty()) {
        cancel();
        return;
      }
    }
    std::this_thread::yield();
  }
}

TEST_P(Execute, CancelledInProcessStagesLeaveNothing) {
  // Large enough that the stage is still running when the watcher sees it.
  sh("head -c 1073741824 /dev/zero | lz4 -q -1 > " + quote(dir / "zeros.bin.lz4"));
  sh("cd " + quote(dir.path()) + " && head -c 1073741824 /dev/zero > zeros.bin && zip -q -1 zeros.zip zeros.bin && rm zeros.bin");
  sh("head -c 314572800 /dev/zero > " + quote(dir / "v.img.part1") + " && cp " + quote(dir / "v.img.part1") + " " +
     quote(dir / "v.img.part2"));
  // A raw 2352-byte image: all zeros but the volume descriptor signature.
  sh("truncate -s 629145600 " + quote(dir / "game.bin") + " && printf '\\001CD001\\001' | dd of=" +
     quote(dir / "game.bin") + " bs=1 seek=37648 conv=notrunc status=none");
  static const struct {
    const char* file;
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
  writeFile(script,
            "#!/bin/sh\nif [ \"$1\" = x ] && [ -e \"$(dirname \"$0\")/first-done\" ]; then\n"
            "  touch \"$(dirname \"$0\")/hanging\"; exec sleep 600\nfi\n"
            "[ \"$1\" = x ] && touch \"$(dirname \"$0\")/first-done\"\nexec " + quote(testing::realEnginePath()) + " \"$@\"\n");
  sh("chmod +x " + quote(script));
  writeFile(dir / "inner/f.txt", "f");
  sh("cd " + quote(dir / "inner") + " && zip -q ../inner.zip f.txt && mkdir ../outer && mv ../inner.zip ../outer/ && cd ../outer && zip -q ../outer.zip inner.zip");
  writeFile(dir / "dest/.keep", "");
  auto [ctx, cancel] = Context::withCancel(Context::background());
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
  EXPECT_EQ(readFile(folder + "/proj-1.0/lib/libfoo.so"), "library");
  EXPECT_EQ(readFile(folder + "/proj-1.0/manual/readme.txt"), "read me");
  struct stat st;
  ASSERT_EQ(stat((folder + "/proj-1.0/README").c_str(), &st), 0);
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
    EXPECT_EQ(*out, dir / "x/proj") << c.name;
    expectRelease(*out);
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
  expectRelease(*out + "/proj-1.0");
  EXPECT_FALSE(exists(*out + "/proj-1.0.tar.gz")) << "the unpacked archive is removed";
}

TEST_P(Execute, RefusedCompressedTarLeavesNothing) {
  writeFile(dir / "src/sub/f", "x");
  sh("cd " + quote(dir / "src") +
     " && ln -s .. sub/up && ln -s up/.. sub/escape && tar czf ../esc.tar.gz sub");
  sh("mkdir " + quote(dir / "x"));
  sh("cd " + quote(dir / "src") + " && tar cf ../esc.tar sub");
  for (const char* name : {"esc.tar", "esc.tar.gz"}) {
    auto out = run(extractJob(dir / name, dir / "x"));
    ASSERT_FALSE(out.ok()) << name;
    EXPECT_EQ(out.error().text(), "压缩包包含越界、循环或失效链接，已停止解压") << name;
    EXPECT_EQ(listNames(dir / "x"), std::vector<std::string>{}) << name;
  }
}

TEST_P(Execute, CompressedTarReportsProgressAndStopsWhenCancelledLeavingNothing) {
  for (int i = 0; i < 8; ++i) {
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
  EXPECT_EQ(readFile(*whole + "/big/first"), testing::sampleBytes(1 << 20, 1));

  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto stopped = run(extractJob(dir / "big.tar.gz", dir / "y"), [&](const Progress&) { cancel(); }, ctx);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind(), ErrorKind::kCancelled) << stopped.error().text();
  EXPECT_EQ(listNames(dir / "y"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovrix
