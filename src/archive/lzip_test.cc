#include "archive/lzip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_support.h"

namespace tovrix {
namespace {

using testing::quote;
using testing::readFile;
using testing::sampleBytes;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

constexpr const char* kIncomplete = "LZ 文件不完整，或包含不支持的多段数据";
constexpr const char* kDictionaryOutOfRange = "LZ 字典大小超出限制";

// A one-member file made by the lzip tool from `data`.
std::string lzipOf(const Scratch& dir, const std::string& data, const std::string& options = "-0") {
  writeFile(dir / "plain", data);
  sh("lzip -f -k " + options + " " + quote(dir / "plain"));
  return readFile(dir / "plain.lz");
}

// Everything the reader yields, or the first error's text after "ERROR:".
std::string readAll(Reader& reader) {
  std::string out;
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    if (!n.ok()) return out + "ERROR:" + n.error().text();
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

Result<LzipStream> openBytes(const Scratch& dir, const std::string& bytes, File* file) {
  writeFile(dir / "test.lz", bytes);
  auto opened = File::openRead(dir / "test.lz");
  if (!opened.ok()) return opened.error();
  *file = std::move(*opened);
  return openLzip(*file);
}

TEST(Lzip, RealMemberDecodesAndVerifiesWithoutMovingTheFile) {
  Scratch dir;
  std::string data = sampleBytes(3'000'000);
  writeFile(dir / "test.lz", lzipOf(dir, data));
  auto file = File::openRead(dir / "test.lz");
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(lseek(file->fd(), 7, SEEK_SET), 7);

  auto stream = openLzip(*file);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  std::string out = readAll(*stream->reader);
  EXPECT_TRUE(out == data) << "decoded " << out.size() << " bytes: " << out.substr(0, 200);
  EXPECT_TRUE(stream->verify(data.size()));
  EXPECT_FALSE(stream->verify(data.size() - 1));
  EXPECT_EQ(lseek(file->fd(), 0, SEEK_CUR), 7);
}

TEST(Lzip, RefusesAnythingButExactlyOneMember) {
  Scratch dir;
  const std::string member = lzipOf(dir, sampleBytes(5000));
  static const struct {
    const char* name;
    std::string (*make)(const std::string&);
  } cases[] = {
      {"31 bytes", [](const std::string& m) { return m.substr(0, 31); }},
      {"cut short", [](const std::string& m) { return m.substr(0, m.size() - 1); }},
      {"two members", [](const std::string& m) { return m + m; }},
      {"trailing bytes", [](const std::string& m) { return m + "trailing"; }},
      {"wrong magic", [](const std::string& m) { return "LZIQ" + m.substr(4); }},
      {"version 0", [](const std::string& m) { return m.substr(0, 4) + '\0' + m.substr(5); }},
  };
  for (const auto& c : cases) {
    File file;
    auto stream = openBytes(dir, c.make(member), &file);
    ASSERT_FALSE(stream.ok()) << c.name;
    EXPECT_EQ(stream.error().text(), kIncomplete) << c.name;
  }
}

TEST(Lzip, DictionarySizeMustLieBetween4KiBAnd256MiB) {
  Scratch dir;
  // Small enough for any dictionary the check lets through.
  const std::string data = sampleBytes(3000);
  const std::string member = lzipOf(dir, data);
  static const struct {
    unsigned char coded;
    bool accepted;  // 0x0C 4,096; 0xD3 327,680; 0x1C 268,435,456; 0x1D 512 MiB; 0x0B 2,048
  } cases[] = {{0x0C, true}, {0xD3, true}, {0x1C, true}, {0x1D, false}, {0x0B, false}};
  for (const auto& c : cases) {
    std::string patched = member;
    patched[5] = char(c.coded);
    File file;
    auto stream = openBytes(dir, patched, &file);
    if (!c.accepted) {
      ASSERT_FALSE(stream.ok()) << int(c.coded);
      EXPECT_EQ(stream.error().text(), kDictionaryOutOfRange) << int(c.coded);
      continue;
    }
    ASSERT_TRUE(stream.ok()) << int(c.coded) << ": " << stream.error().text();
    EXPECT_EQ(readAll(*stream->reader), data) << int(c.coded);
    EXPECT_TRUE(stream->verify(data.size())) << int(c.coded);
  }
}

TEST(Lzip, FractionalDictionaryIsWideEnoughForTheEncodersMatches) {
  // lzip codes a 320 KiB dictionary as 0xD3 (2^19 - 6 * 2^15); matches
  // 300,000 bytes back only decode with a window of at least that much.
  Scratch dir;
  std::string block = sampleBytes(300'000, 7);
  std::string data = block + block + block;
  std::string member = lzipOf(dir, data, "-6 -s 320KiB");
  ASSERT_EQ(static_cast<unsigned char>(member[5]), 0xD3);
  File file;
  auto stream = openBytes(dir, member, &file);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  EXPECT_TRUE(readAll(*stream->reader) == data);
  EXPECT_TRUE(stream->verify(data.size()));
}

TEST(Lzip, AlteredChecksumDecodesFullyButFailsVerification) {
  Scratch dir;
  std::string data = sampleBytes(200'000);
  std::string member = lzipOf(dir, data);
  member[member.size() - 20] ^= 0x01;
  File file;
  auto stream = openBytes(dir, member, &file);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  EXPECT_TRUE(readAll(*stream->reader) == data);
  EXPECT_FALSE(stream->verify(data.size()));
}

}  // namespace
}  // namespace tovrix
