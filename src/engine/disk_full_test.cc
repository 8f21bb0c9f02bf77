// A destination that fills up while a job writes, although the free-space
// check before it passed: the job fails with the disk-full sentence and
// leaves the destination as it was. The destination is a small tmpfs that
// the test mounts (so it runs as root only); the archives understate what
// they need in two ways a listing cannot show: many small files, each of
// which takes a whole page of the tmpfs, and a GZIP trailer that lies
// about the expanded size.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "engine/engine.h"
#include "test_support.h"

namespace tovrix {
namespace {

namespace fs = std::filesystem;
using testing::quote;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

constexpr const char* kOverLimit = "解压数据超过可用空间或多层解压限制";
constexpr const char* kDiskSize = "size=4m";

// A tmpfs mounted at a folder for the guard's lifetime; unmounted (lazily,
// so that it never stays behind) even when the test fails.
class SmallDisk {
 public:
  explicit SmallDisk(std::string path) : path_(std::move(path)) {
    fs::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kDiskSize) != 0) {
      problem_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (problem_.empty()) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  // Why the mount failed; empty when it is mounted.
  const std::string& problem() const { return problem_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string problem_;
};

// src/small: 1500 files of a few bytes, 6 MB on the tmpfs, a few KB listed.
void smallFiles(const Scratch& dir) {
  for (int i = 0; i < 1500; ++i) writeFile(dir / ("src/small/f" + std::to_string(i) + ".txt"), "file\n");
}

// `iso` as raw Mode 1 sectors of 2352 bytes.
std::string rawImage(const std::string& iso) {
  std::string out;
  for (size_t at = 0; at + 2048 <= iso.size(); at += 2048) {
    out += std::string(16, '\0');
    out.append(iso, at, 2048);
    out += std::string(288, '\0');
  }
  return out;
}

struct Case {
  const char* label;
  const char* file;  // under src, made by `make`
  void (*make)(const Scratch& dir);
  bool deep;
  // The whole message as a pattern: the sentence, then what it is about.
  const char* message;
  bool zip_engine;  // ZIPs go to the engine rather than the in-process extractor
};

const Case kCases[] = {
    {"ZIP through the engine", "small.zip",
     [](const Scratch& d) {
       smallFiles(d);
       sh("cd " + quote(d / "src") + " && zip -qr small.zip small");
     },
     false, "磁盘空间不足", true},
    {"ZIP, extracted in process", "small.zip",
     [](const Scratch& d) {
       smallFiles(d);
       sh("cd " + quote(d / "src") + " && zip -qr small.zip small");
     },
     false, "磁盘空间不足：small/f[0-9]+\\.txt", false},
    {"7Z through the engine", "small.7z",
     [](const Scratch& d) {
       smallFiles(d);
       sh("cd " + quote(d / "src") + " && 7zz a -bso0 -bsp0 small.7z small");
     },
     false, "磁盘空间不足", false},
    {"raw parts joined first", "small.zip.part1",
     [](const Scratch& d) {
       smallFiles(d);
       sh("cd " + quote(d / "src") +
          " && zip -qr small.zip small && split -b 200k -d -a 1 --numeric-suffixes=1 small.zip "
          "small.zip.part");
     },
     false, "磁盘空间不足：small/f[0-9]+\\.txt", false},
    {"disc image converted first", "small.bin",
     [](const Scratch& d) {
       for (int i = 0; i < 900; ++i) writeFile(d / ("src/small/f" + std::to_string(i) + ".txt"), "file\n");
       sh("xorriso -as mkisofs -quiet -o " + quote(d / "small.iso") + " " + quote(d / "src/small") +
          " 2>/dev/null");
       writeFile(d / "src/small.bin", rawImage(testing::readFile(d / "small.iso")));
     },
     false, "磁盘空间不足", false},
    {"nested ZIP of a deep job", "outer.zip",
     [](const Scratch& d) {
       smallFiles(d);
       sh("cd " + quote(d / "src") + " && zip -qr small.zip small && zip -q -0 outer.zip small.zip");
     },
     true, "small\\.zip 解压失败：磁盘空间不足：small/f[0-9]+\\.txt", false},
    {"ZIP with a link, extracted in process", "small.zip",
     [](const Scratch& d) {
       smallFiles(d);
       sh("cd " + quote(d / "src") + " && ln -s f0.txt small/first && zip -qry small.zip small");
     },
     false, "磁盘空间不足：small/f[0-9]+\\.txt", false},
    {"TAR with a link, extracted in process", "small.tar",
     [](const Scratch& d) {
       smallFiles(d);
       sh("cd " + quote(d / "src") + " && ln -s f0.txt small/first && tar cf small.tar small");
     },
     false, "磁盘空间不足：small/f[0-9]+\\.txt", false},
    {"compressed TAR, extracted in one pass", "small.tar.gz",
     [](const Scratch& d) {
       smallFiles(d);
       sh("cd " + quote(d / "src") + " && tar czf small.tar.gz small");
     },
     false, "磁盘空间不足：small/f[0-9]+\\.txt", false},
    {"GZIP whose trailer says 100 bytes", "big.bin.gz",
     [](const Scratch& d) {
       writeFile(d / "src/big.bin", testing::sampleBytes(8 << 20, 7));
       // ISIZE, the last four bytes, little-endian.
       sh("cd " + quote(d / "src") + " && gzip -1 big.bin && truncate -s -4 big.bin.gz" +
          " && printf '\\144\\000\\000\\000' >> big.bin.gz");
     },
     false, "磁盘空间不足：big\\.bin", false},
    // The in-process stream decoders write under the free space itself, so
    // a stream larger than the disk stops at that limit instead.
    {"LZ4 larger than the disk", "big.bin.lz4",
     [](const Scratch& d) {
       writeFile(d / "src/big.bin", testing::sampleBytes(8 << 20, 8));
       sh("cd " + quote(d / "src") + " && lz4 -q --rm big.bin big.bin.lz4");
     },
     false, kOverLimit, false},
    {"Brotli larger than the disk", "big.bin.br",
     [](const Scratch& d) {
       writeFile(d / "src/big.bin", testing::sampleBytes(8 << 20, 9));
       sh("cd " + quote(d / "src") + " && brotli -q 1 --rm big.bin");
     },
     false, kOverLimit, false},
};

TEST(DiskFull, ExtractionFailsWithTheSentenceAndLeavesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting the small tmpfs that fills up needs root";
  Engine engine = testing::realEngine();
  for (const Case& c : kCases) {
    Scratch dir;
    c.make(dir);
    SmallDisk disk(dir / "disk");
    if (!disk.problem().empty())
      GTEST_SKIP() << "cannot mount a tmpfs (" << kDiskSize << "): " << disk.problem();
    writeFile(disk.path() + "/kept/a.txt", "was here before");
    const std::vector<std::string> before = testing::listTree(disk.path());

    testing::ScopedEnv zip_way("TOVRIX_ZIP_ENGINE", c.zip_engine ? "1" : nullptr);
    Job job;
    job.mode = JobMode::kExtract;
    job.file = dir / (std::string("src/") + c.file);
    job.folder = disk.path();
    job.deep = c.deep;
    auto out = engine.execute(Context::background(), nullptr, job);
    ASSERT_FALSE(out.ok()) << c.label << ": published " << *out;
    EXPECT_TRUE(std::regex_match(out.error().text(), std::regex(c.message)))
        << c.label << ": " << out.error().text();
    EXPECT_EQ(out.error().text().find(".tovrix"), std::string::npos) << c.label << ": names the work folder";
    EXPECT_EQ(testing::listTree(disk.path()), before) << c.label;
  }
}

// Packing has no listing to check beforehand: an archive that outgrows the
// disk fails the same way and leaves nothing.
TEST(DiskFull, PackFailsWithTheSentenceAndLeavesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting the small tmpfs that fills up needs root";
  Scratch dir;
  writeFile(dir / "src/docs/big.bin", testing::sampleBytes(16 << 20, 11));
  writeFile(dir / "src/docs/small.txt", "small\n");
  SmallDisk disk(dir / "disk");
  if (!disk.problem().empty())
    GTEST_SKIP() << "cannot mount a tmpfs (" << kDiskSize << "): " << disk.problem();
  writeFile(disk.path() + "/kept/a.txt", "was here before");
  const std::vector<std::string> before = testing::listTree(disk.path());
  Engine engine = testing::realEngine();
  for (PackFormat format : {PackFormat::kZip, PackFormat::k7z}) {
    Job job;
    job.mode = JobMode::kPack;
    job.file = dir / "src/docs";
    job.folder = disk.path();
    job.format = format;
    job.level = 1;
    auto out = engine.execute(Context::background(), nullptr, job);
    ASSERT_FALSE(out.ok()) << formatName(format) << ": published " << *out;
    EXPECT_EQ(out.error().text(), "磁盘空间不足") << formatName(format);
    EXPECT_EQ(testing::listTree(disk.path()), before) << formatName(format);
  }
}

// The contents view of a TAR inside a stream the TAR reader cannot read
// (LZ4) decodes the TAR into the temporary folder first; when that folder
// fills up, the view fails with the same sentences and takes its folder
// away. One the TAR reader reads (gzip) is listed as it is read, and writes
// nothing there at all.
TEST(DiskFull, InspectionFailsWithTheSentenceAndLeavesNothingInTheTemporaryFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting the small tmpfs that fills up needs root";
  static const struct {
    const char* file;
    const char* message;  // null: listed
  } cases[] = {
      {"big.tar.gz", nullptr},
      {"big.tar.lz4", kOverLimit},
  };
  Scratch dir;
  writeFile(dir / "src/big.bin", testing::sampleBytes(8 << 20, 10));
  sh("cd " + quote(dir / "src") +
     " && tar cf - big.bin | gzip -1 > big.tar.gz && tar cf - big.bin | lz4 -q > big.tar.lz4");
  SmallDisk disk(dir / "temp");
  if (!disk.problem().empty())
    GTEST_SKIP() << "cannot mount a tmpfs (" << kDiskSize << "): " << disk.problem();
  testing::TempDirOverride temp(disk.path());
  Engine engine = testing::realEngine();
  for (const auto& c : cases) {
    Listing listing;
    Status s = engine.inspect(Context::background(), dir / (std::string("src/") + c.file), "", &listing);
    if (!c.message) {
      EXPECT_TRUE(s.ok()) << c.file << ": " << s.text();
      EXPECT_EQ(listing.count, 1) << c.file;
    } else {
      ASSERT_FALSE(s.ok()) << c.file;
      EXPECT_TRUE(std::regex_match(s.error().text(), std::regex(c.message)))
          << c.file << ": " << s.error().text();
    }
    EXPECT_EQ(testing::listTree(disk.path()), std::vector<std::string>{}) << c.file;
  }
}

}  // namespace
}  // namespace tovrix
