#include "archive/decoders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "archive/lzip.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::quote;
using testing::readFile;
using testing::sampleBytes;
using testing::Scratch;
using testing::sh;
using testing::shStatus;
using testing::writeFile;

constexpr const char* kLzipMismatch = "LZ 文件校验失败";

std::string broken(const std::string& kind) { return "无法解码 " + kind + "，请检查文件格式和完整性"; }

// Everything a reader yields, and the first error's text.
struct Drained {
  std::string bytes;
  std::string error;  // empty when it ended well
};

Drained drain(Reader& reader) {
  Drained out;
  std::vector<char> buf(300'000);  // not a multiple of the readers' chunks
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    if (!n.ok()) {
      out.error = n.error().text();
      return out;
    }
    if (*n == 0) return out;
    out.bytes.append(buf.data(), *n);
  }
}

// Opens `path` as `kind` and reads all of it; a verification that fails
// shows as the LZIP sentence, as the stream decoder reports it.
Drained decodeFile(const std::string& kind, const std::string& path) {
  auto file = File::openRead(path);
  if (!file.ok()) return {"", file.error().text()};
  auto opened = openDecoder(kind, *file);
  if (!opened) return {"", "no decoder"};
  if (!opened->ok()) return {"", opened->error().text()};
  Drained out = drain(*(*opened)->reader);
  if (out.error.empty() && (*opened)->verify && !(*opened)->verify(out.bytes.size())) out.error = kLzipMismatch;
  return out;
}

// The same data compressed by each real tool, in one member, frame, block
// or stream and in several, made once: larger than the readers' chunks.
class Decoders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new Scratch;
    data_ = new std::string(sampleBytes(6'000'000));
    writeFile(*dir_ / "data", *data_);
    writeFile(*dir_ / "half", data_->substr(0, 3'000'000));
    writeFile(*dir_ / "rest", data_->substr(3'000'000));
    sh("cd " + quote(dir_->path()) +
       " && gzip -c data > data.gz"
       " && gzip -c half > two.gz && gzip -c rest >> two.gz"
       " && xz -1 -T1 -c data > data.xz"
       " && xz -1 -T4 --block-size=512KiB -c data > blocks.xz"
       " && xz -1 -T1 -c half > streams.xz && xz -1 -T4 --block-size=1MiB -c rest >> streams.xz"
       " && xz -1 --format=lzma -c data > data.lzma"
       " && zstd -q -c data > data.zst"
       " && zstd -q -c half > two.zst && zstd -q -c rest >> two.zst"
       " && bzip2 -c data > data.bz2"
       " && bzip2 -c half > two.bz2 && bzip2 -c rest >> two.bz2"
       " && lzip.lzip -0 -c data > data.lz"
       " && plzip -0 -B 256KiB -c data > members.lz"
       " && lz4 -q -c data > data.lz4"
       " && brotli -q 5 -c data > data.br"
       " && seq 1 800000 > text && brotli -q 5 -c text > text.br");
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete data_;
  }
  static std::string at(const std::string& name) { return *dir_ / name; }
  static const std::string& data() { return *data_; }

  // `fixture` with the byte at `offset` (from the end when negative; the
  // middle byte for kMiddle) flipped, in `dir`.
  static constexpr long kMiddle = 0;
  static std::string flipped(const Scratch& dir, const std::string& fixture, long offset) {
    std::string bytes = readFile(at(fixture));
    size_t at = offset == kMiddle ? bytes.size() / 2 : offset > 0 ? size_t(offset) : bytes.size() - size_t(-offset);
    bytes[at] = char(bytes[at] ^ 0x01);
    writeFile(dir / fixture, bytes);
    return dir / fixture;
  }

 private:
  static inline Scratch* dir_ = nullptr;
  static inline std::string* data_ = nullptr;
};

TEST_F(Decoders, EveryKindDecodesWhatItsToolWrote) {
  static const struct {
    const char* kind;
    const char* fixture;
  } cases[] = {
      {"GZIP", "data.gz"}, {"gzip", "two.gz"},   {"XZ", "data.xz"},    {"xz", "blocks.xz"},
      {"XZ", "streams.xz"}, {"LZMA", "data.lzma"}, {"ZSTD", "data.zst"}, {"ZSTD", "two.zst"},
      {"BZIP2", "data.bz2"}, {"BZIP2", "two.bz2"}, {"LZIP", "data.lz"},  {"LZIP", "members.lz"},
      {"LZ4", "data.lz4"},  {"BR", "data.br"},
  };
  for (const auto& c : cases) {
    Drained out = decodeFile(c.kind, at(c.fixture));
    EXPECT_EQ(out.error, "") << c.fixture;
    EXPECT_TRUE(out.bytes == data()) << c.fixture << ": " << out.bytes.size() << " bytes";
  }
  auto file = File::openRead(at("data.gz"));
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(openDecoder("Z", *file));
  EXPECT_FALSE(openDecoder("TAR", *file));
}

// A flipped byte in the data, or in a check value at the end, fails with
// the kind's sentence, and the tool itself finds the same file damaged.
TEST_F(Decoders, AFlippedByteFailsWithTheKindsSentence) {
  static const struct {
    const char* kind;
    const char* fixture;
    long offset;  // from the end when negative
    const char* test;  // the tool's own test of the file
    std::string sentence;
  } cases[] = {
      {"GZIP", "data.gz", kMiddle, "gzip -t", broken("GZIP")},
      {"GZIP", "data.gz", -6, "gzip -t", broken("GZIP")},  // the CRC-32
      {"GZIP", "data.gz", -2, "gzip -t", broken("GZIP")},  // the length
      {"GZIP", "two.gz", -6, "gzip -t", broken("GZIP")},   // the second member's CRC-32
      {"XZ", "data.xz", kMiddle, "xz -t", broken("XZ")},
      {"XZ", "blocks.xz", kMiddle, "xz -t", broken("XZ")},
      {"XZ", "streams.xz", -100'000, "xz -t", broken("XZ")},
      {"LZMA", "data.lzma", kMiddle, "xz --format=lzma -t", broken("LZMA")},
      {"ZSTD", "data.zst", kMiddle, "zstd -q -t", broken("ZSTD")},
      {"ZSTD", "two.zst", -2, "zstd -q -t", broken("ZSTD")},  // the second frame's checksum
      {"BZIP2", "data.bz2", kMiddle, "bzip2 -t", broken("BZIP2")},
      {"BZIP2", "two.bz2", -3, "bzip2 -t", broken("BZIP2")},  // the second stream's CRC
      {"LZIP", "data.lz", kMiddle, "lzip.lzip -t", kLzipMismatch},
      {"LZIP", "members.lz", kMiddle, "lzip.lzip -t", kLzipMismatch},
      {"LZIP", "members.lz", -18, "lzip.lzip -t", kLzipMismatch},  // the last member's CRC-32
      {"LZ4", "data.lz4", kMiddle, "lz4 -q -t", broken("LZ4")},
  };
  for (const auto& c : cases) {
    Scratch dir;
    std::string path = flipped(dir, c.fixture, c.offset);
    ASSERT_NE(shStatus(std::string(c.test) + " " + quote(path) + " 2>/dev/null"), 0) << c.fixture << c.offset;
    Drained out = decodeFile(c.kind, path);
    EXPECT_EQ(out.error, c.sentence) << c.fixture << " " << c.offset;
    EXPECT_LE(out.bytes.size(), data().size()) << c.fixture << " " << c.offset;
  }
  // Brotli carries no check value: a flipped byte shows only where it
  // breaks the stream's structure, for brotli -t as for us. The first
  // such byte from the middle on fails (in text, which brotli codes
  // rather than stores).
  Scratch dir;
  std::string path;
  const long size = long(readFile(at("text.br")).size());
  for (long offset = size / 2;; offset += 97) {
    ASSERT_LT(offset, size);
    path = flipped(dir, "text.br", offset);
    if (shStatus("brotli -t " + quote(path) + " 2>/dev/null") != 0) break;
  }
  EXPECT_EQ(decodeFile("BR", path).error, broken("BR"));
}

TEST_F(Decoders, AFlippedByteInEveryChunkOfAXzFileOfBlocksIsFound) {
  const std::string whole = readFile(at("blocks.xz"));
  for (long offset = 1000; offset < long(whole.size()); offset += long(whole.size() / 7)) {
    Scratch dir;
    std::string path = flipped(dir, "blocks.xz", offset);
    Drained out = decodeFile("XZ", path);
    EXPECT_EQ(out.error, broken("XZ")) << offset;
    EXPECT_LE(out.bytes.size(), data().size()) << offset;
  }
}

TEST_F(Decoders, StreamsCutShortAreBroken) {
  static const struct {
    const char* kind;
    const char* fixture;
    std::string sentence;
  } cases[] = {
      {"GZIP", "two.gz", broken("GZIP")},   {"XZ", "blocks.xz", broken("XZ")}, {"LZMA", "data.lzma", broken("LZMA")},
      {"ZSTD", "data.zst", broken("ZSTD")}, {"BZIP2", "two.bz2", broken("BZIP2")},
  };
  for (const auto& c : cases) {
    Scratch dir;
    std::string bytes = readFile(at(c.fixture));
    writeFile(dir / c.fixture, bytes.substr(0, bytes.size() * 2 / 3));
    Drained out = decodeFile(c.kind, dir / c.fixture);
    EXPECT_EQ(out.error, c.sentence) << c.fixture;
    EXPECT_TRUE(data().starts_with(out.bytes)) << c.fixture << ": the bytes before the cut come first";
  }
}

// What follows the last member and starts no member is ignored, as gzip
// and bzip2 do (tape padding); what starts none at all is no stream.
TEST_F(Decoders, TrailingBytesAreJudgedAsTheToolsJudgeThem) {
  Scratch dir;
  writeFile(dir / "padded.gz", readFile(at("two.gz")) + std::string(10240, '\0'));
  writeFile(dir / "padded.bz2", readFile(at("two.bz2")) + std::string(512, '\0'));
  writeFile(dir / "none.gz", "plain text, no gzip at all");
  EXPECT_EQ(decodeFile("GZIP", dir / "padded.gz").error, "");
  EXPECT_TRUE(decodeFile("GZIP", dir / "padded.gz").bytes == data());
  EXPECT_EQ(decodeFile("BZIP2", dir / "padded.bz2").error, "");
  EXPECT_EQ(decodeFile("GZIP", dir / "none.gz").error, broken("GZIP"));
  EXPECT_EQ(decodeFile("BZIP2", dir / "none.gz").error, broken("BZIP2"));
}

TEST_F(Decoders, XzIndexCountsTheBlocksOfEveryStream) {
  static const struct {
    const char* fixture;
    uint64_t blocks;
  } cases[] = {{"data.xz", 1}, {"blocks.xz", 12}, {"streams.xz", 4}};
  for (const auto& c : cases) {
    auto file = File::openRead(at(c.fixture));
    ASSERT_TRUE(file.ok());
    auto index = readXzIndex(*file);
    ASSERT_TRUE(index.ok()) << c.fixture << ": " << index.error().text();
    EXPECT_EQ(index->blocks, c.blocks) << c.fixture;
    EXPECT_EQ(index->size, data().size()) << c.fixture;
  }
  Scratch dir;
  std::string bytes = readFile(at("blocks.xz"));
  writeFile(dir / "cut.xz", bytes.substr(0, bytes.size() - 10));
  auto file = File::openRead(dir / "cut.xz");
  ASSERT_TRUE(file.ok());
  EXPECT_FALSE(readXzIndex(*file).ok());
}

TEST_F(Decoders, ReadAheadHandsOutEverythingThenTheFailure) {
  for (const char* fixture : {"data.gz", "bad"}) {
    Scratch dir;
    std::string path = std::string(fixture) == "bad" ? flipped(dir, "data.gz", -6) : at(fixture);
    auto file = File::openRead(path);
    ASSERT_TRUE(file.ok());
    auto opened = openDecoder("GZIP", *file);
    ASSERT_TRUE(opened && opened->ok());
    std::unique_ptr<Reader> ahead = readAhead(*(*opened)->reader);
    Drained out = drain(*ahead);
    if (std::string(fixture) == "bad") {
      EXPECT_EQ(out.error, broken("GZIP"));
      EXPECT_TRUE(out.bytes == data()) << "only the check value was damaged";
    } else {
      EXPECT_EQ(out.error, "");
      EXPECT_TRUE(out.bytes == data());
    }
    // Read again after the end: the end, or the failure, again.
    Drained again = drain(*ahead);
    EXPECT_EQ(again.bytes, "") << fixture;
    EXPECT_EQ(again.error, out.error) << fixture;
  }
  // Dropped while its thread waits for room: it stops and joins.
  auto file = File::openRead(at("data.xz"));
  ASSERT_TRUE(file.ok());
  auto opened = openDecoder("XZ", *file);
  ASSERT_TRUE(opened && opened->ok());
  std::unique_ptr<Reader> ahead = readAhead(*(*opened)->reader);
  char byte;
  ASSERT_TRUE(ahead->read(&byte, 1).ok());
  ahead.reset();
}

}  // namespace
}  // namespace tovrix
