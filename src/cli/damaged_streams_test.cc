// The command line on compressed streams and compressed TARs made by the
// real tools: what they decode is what the tools decode, and a flipped byte
// fails with the sentence of the damaged stream while nothing is published.
#include <gtest/gtest.h>

#include "test_support.h"

namespace tovrix {
namespace {

using testing::listNames;
using testing::listTree;
using testing::Outcome;
using testing::quote;
using testing::readFile;
using testing::sampleBytes;
using testing::Scratch;
using testing::sh;
using testing::shStatus;
using testing::writeFile;

const std::string kEngineFailed = "压缩流损坏或下载不完整";
const std::string kLzipMismatch = "LZ 文件校验失败";
std::string broken(const std::string& kind) { return "无法解码 " + kind + "，请检查文件格式和完整性"; }

// One format: how its tool compresses (a filter from standard input to
// standard output), how it tests a file, and the sentence of a damaged
// stream on its own and of a damaged compressed TAR.
struct Format {
  const char* name;
  const char* ext;
  const char* compress;
  const char* test;
  std::string stream_sentence;
  std::string tar_sentence;
};

const Format kFormats[] = {
    {"gzip", "gz", "gzip -c", "gzip -t", kEngineFailed, broken("GZIP")},
    {"xz", "xz", "xz -1 -T1 -c", "xz -t", kEngineFailed, broken("XZ")},
    {"xz_blocks", "xz", "xz -1 -T4 --block-size=256KiB -c", "xz -t", broken("XZ"), broken("XZ")},
    {"zstd", "zst", "zstd -q -c", "zstd -q -t", kEngineFailed, broken("ZSTD")},
    {"bzip2", "bz2", "bzip2 -c", "bzip2 -t", kEngineFailed, broken("BZIP2")},
    {"lzip", "lz", "lzip.lzip -0 -c", "lzip.lzip -t", kLzipMismatch, kLzipMismatch},
    {"plzip", "lz", "plzip -0 -B 256KiB -c", "lzip.lzip -t", kLzipMismatch, kLzipMismatch},
    {"lz4", "lz4", "lz4 -q -c", "lz4 -q -t", broken("LZ4"), broken("LZ4")},
    {"brotli", "br", "brotli -q 5 -c", "brotli -t", broken("BR"), broken("BR")},
};

// A small release tree, as a TAR and as one file, compressed by every
// format's tool, made once. Its text is coded rather than stored by every
// format, so that a flipped byte can break even a stream without checks.
class StreamFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new Scratch;
    const Scratch& d = *dir_;
    sh("mkdir -p " + quote(d / "tree/release/docs") + " && seq 1 300000 > " + quote(d / "tree/release/numbers.txt"));
    writeFile(d / "tree/release/docs/sample.bin", sampleBytes(1'500'000, 5));
    writeFile(d / "tree/release/readme.txt", "read me\n");
    sh("tar -C " + quote(d / "tree") + " -cf " + quote(d / "release.tar") + " release");
    sh("cat " + quote(d / "tree/release/numbers.txt") + " " + quote(d / "tree/release/docs/sample.bin") + " > " +
       quote(d / "data.bin"));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string at(const std::string& name) { return *dir_ / name; }

  // `plain` compressed by `format` into dir/name.
  static std::string compressed(const Scratch& dir, const Format& format, const std::string& plain,
                                const std::string& name) {
    sh(std::string(format.compress) + " < " + quote(at(plain)) + " > " + quote(dir / name));
    return dir / name;
  }

  // Flips one byte of `path` that the format's own test finds: the byte an
  // eighth into the file, or for a format without checks (brotli) the first
  // from there on that it finds (where the text is coded, not stored).
  static void damage(const Format& format, const std::string& path) {
    const std::string original = readFile(path);
    for (size_t at = original.size() / 8; at < original.size(); at += 97) {
      std::string bytes = original;
      bytes[at] = char(bytes[at] ^ 0x01);
      writeFile(path, bytes);
      if (shStatus(std::string(format.test) + " " + quote(path) + " 2>/dev/null") != 0) return;
    }
    FAIL() << format.name << ": no byte of " << path << " breaks it for its tool";
  }

  Outcome tovrix(const std::string& args) { return testing::runTovrix(work, args); }
  Scratch work;

 private:
  static inline Scratch* dir_ = nullptr;
};

// Each format a test of its own: a suite of them runs side by side.
class DamagedStreams : public StreamFixtures, public ::testing::WithParamInterface<Format> {};

TEST_P(DamagedStreams, GoodStreamsAndTarsExtractAsTheToolsDo) {
  {
    const Format& f = GetParam();
    Scratch dir;
    std::string stream = compressed(dir, f, "data.bin", std::string("data.bin.") + f.ext);
    std::string tar = compressed(dir, f, "release.tar", std::string("release.tar.") + f.ext);
    Outcome out = tovrix("extract -o " + quote(dir / "out") + " " + quote(stream) + " " + quote(tar));
    ASSERT_EQ(out.status, 0) << f.name << ": " << out.err;
    // One file or one folder is published as itself.
    EXPECT_TRUE(readFile(dir / "out/data.bin") == readFile(at("data.bin"))) << f.name;
    sh("mkdir " + quote(dir / "by-tar") + " && tar -C " + quote(dir / "by-tar") + " -xf " + quote(at("release.tar")));
    EXPECT_EQ(listTree(dir / "out/release"), listTree(dir / "by-tar/release")) << f.name;
    EXPECT_TRUE(readFile(dir / "out/release/docs/sample.bin") == readFile(dir / "by-tar/release/docs/sample.bin"))
        << f.name;
  }
}

TEST_P(DamagedStreams, AFlippedByteFailsWithTheDamagedSentenceAndNothingIsPublished) {
  {
    const Format& f = GetParam();
    for (const char* plain : {"data.bin", "release.tar"}) {
      Scratch dir;
      std::string path = compressed(dir, f, plain, std::string(plain) + "." + f.ext);
      damage(f, path);
      sh("mkdir " + quote(dir / "out"));
      Outcome out = tovrix("extract -o " + quote(dir / "out") + " " + quote(path));
      bool tar = std::string(plain) == "release.tar";
      EXPECT_EQ(out.status, 1) << f.name << " " << plain;
      EXPECT_EQ(out.err, std::string(plain) + "." + f.ext + "：" + (tar ? f.tar_sentence : f.stream_sentence) + "\n")
          << f.name << " " << plain;
      EXPECT_EQ(out.out, "") << f.name << " " << plain;
      EXPECT_TRUE(listNames(dir / "out").empty()) << f.name << " " << plain;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, DamagedStreams, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<Format>& info) { return std::string(info.param.name); });

class GzipMembers : public StreamFixtures {};

// A gzip file of several members (pigz, or files joined with cat) is
// checked member by member: a bad CRC-32 or length of a later member
// fails, on its own and around a TAR, even though the TAR ended before.
TEST_F(GzipMembers, ALaterMembersCheckValuesAreChecked) {
  for (const char* plain : {"data.bin", "release.tar"}) {
    for (int from_end : {6, 2}) {  // the last member's CRC-32, its length
      Scratch dir;
      std::string path = dir / (std::string(plain) + ".gz");
      sh("gzip -c < " + quote(at(plain)) + " > " + quote(path) + " && printf 'appended' | gzip -c >> " +
         quote(path));
      std::string bytes = readFile(path);
      bytes[bytes.size() - size_t(from_end)] ^= 0x01;
      writeFile(path, bytes);
      ASSERT_NE(shStatus("gzip -t " + quote(path) + " 2>/dev/null"), 0);
      sh("mkdir " + quote(dir / "out"));
      Outcome out = tovrix("extract -o " + quote(dir / "out") + " " + quote(path));
      bool tar = std::string(plain) == "release.tar";
      EXPECT_EQ(out.status, 1) << plain << " " << from_end;
      EXPECT_EQ(out.err, std::string(plain) + ".gz：" + (tar ? broken("GZIP") : kEngineFailed) + "\n")
          << plain << " " << from_end;
      EXPECT_TRUE(listNames(dir / "out").empty()) << plain << " " << from_end;
    }
  }
}

}  // namespace
}  // namespace tovrix
