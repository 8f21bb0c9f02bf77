#include "archive/lzip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

Result<LzipStream> openBytes(const Scratch& dir, const std::string& bytes, File* file, int threads = 1) {
  writeFile(dir / "test.lz", bytes);
  auto opened = File::openRead(dir / "test.lz");
  if (!opened.ok()) return opened.error();
  *file = std::move(*opened);
  return openLzip(*file, threads);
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

TEST(Lzip, RefusesAFileThatDoesNotBeginWithAMember) {
  Scratch dir;
  const std::string member = lzipOf(dir, sampleBytes(5000));
  static const struct {
    const char* name;
    std::string (*make)(const std::string&);
  } cases[] = {
      {"31 bytes", [](const std::string& m) { return m.substr(0, 31); }},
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

// Every member in order, and after the last one what lzip -d accepts: the
// end of the file or trailing data that does not look like a header.
TEST(Lzip, MembersDecodeInOrderAndTrailingDataIsJudgedAsLzipDoes) {
  Scratch dir;
  const std::string first_data = sampleBytes(70'000, 3);
  const std::string second_data = sampleBytes(5000, 4);
  const std::string first = lzipOf(dir, first_data);
  const std::string second = lzipOf(dir, second_data);
  const std::string both = first_data + second_data;
  std::string second_cut = second.substr(0, second.size() - 1);
  std::string second_bad_dictionary = second;
  second_bad_dictionary[5] = 0x1D;
  const struct {
    const char* name;
    std::string bytes;
    std::string decoded;
    std::string error;  // the sentence after the decoded bytes, if any
  } cases[] = {
      {"two members", first + second, both, ""},
      {"three members", first + second + first, both + first_data, ""},
      {"trailing text", first + second + "trailing", both, ""},
      {"trailing zeros", first + std::string(4, '\0'), first_data, ""},
      {"trailing bytes with one magic byte", first + "LXXXXXXX", first_data, ""},
      {"a header cut short", first + "LZ", first_data, kIncomplete},
      {"a whole header and nothing more", first + second.substr(0, 6), first_data, kIncomplete},
      {"a damaged header", first + "LZIQ" + second.substr(4), first_data, "LZ 文件校验失败"},
      {"the second member cut short", first + second_cut, both, kIncomplete},
      {"the second member's dictionary", first + second_bad_dictionary, first_data, kDictionaryOutOfRange},
  };
  // One thread reads the members in turn; several decode a file whose
  // members are found from its end side by side and judge any other file
  // as one thread does.
  for (int threads : {1, 4}) {
    for (const auto& c : cases) {
      File file;
      auto stream = openBytes(dir, c.bytes, &file, threads);
      ASSERT_TRUE(stream.ok()) << c.name << ": " << stream.error().text();
      std::string out = readAll(*stream->reader);
      std::string expected = c.error.empty() ? c.decoded : c.decoded + "ERROR:" + c.error;
      EXPECT_TRUE(out == expected) << c.name << ", " << threads << " threads: " << out.size() << " bytes, ending "
                                   << out.substr(out.size() - std::min<size_t>(out.size(), 60));
      EXPECT_EQ(stream->verify(c.decoded.size()), c.error.empty()) << c.name << ", " << threads << " threads";
    }
  }
}

// A file plzip made of many members, decoded on several threads, against
// what plzip -d and lzip -d write.
class ParallelLzip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new Scratch;
    data_ = new std::string(sampleBytes(8'000'000, 11));
    writeFile(*dir_ / "plain", *data_);
    // 256 KiB members: 31 of them.
    sh("cd " + quote(dir_->path()) + " && plzip -q -k -0 -B 256KiB plain && plzip -d -c plain.lz > by-plzip" +
       " && lzip.lzip -d -c plain.lz > by-lzip");
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete data_;
  }
  static std::string at(const std::string& name) { return *dir_ / name; }
  static const std::string& data() { return *data_; }

 private:
  static inline Scratch* dir_ = nullptr;
  static inline std::string* data_ = nullptr;
};

TEST_F(ParallelLzip, WritesWhatTheToolsWriteOnAnyNumberOfThreads) {
  ASSERT_TRUE(readFile(at("by-plzip")) == data());
  ASSERT_TRUE(readFile(at("by-lzip")) == data());
  for (int threads : {1, 2, 3, 8, 40}) {
    auto file = File::openRead(at("plain.lz"));
    ASSERT_TRUE(file.ok());
    auto stream = openLzip(*file, threads);
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    std::string out = readAll(*stream->reader);
    EXPECT_TRUE(out == data()) << threads << " threads: " << out.size() << " bytes";
    EXPECT_TRUE(stream->verify(data().size())) << threads;
    EXPECT_FALSE(stream->verify(data().size() - 1)) << threads;
  }
}

// A damaged member stops the reading with the check's sentence once the
// members before it are handed out; the members after it are never
// handed out, and the verification fails too.
TEST_F(ParallelLzip, StopsAtTheFirstDamagedMember) {
  Scratch dir;
  const std::string whole = readFile(at("plain.lz"));
  static const struct {
    const char* name;
    long offset;  // the byte flipped, from the end when negative
  } cases[] = {
      {"in the data of a middle member", 4'000'000},
      {"in the CRC-32 of the last member", -18},
      {"in the data size of the last member", -14},
  };
  for (const auto& c : cases) {
    std::string bytes = whole;
    size_t at = c.offset >= 0 ? size_t(c.offset) : bytes.size() - size_t(-c.offset);
    bytes[at] = char(bytes[at] ^ 0x01);
    writeFile(dir / "bad.lz", bytes);
    ASSERT_NE(testing::shStatus("lzip.lzip -t -q " + quote(dir / "bad.lz")), 0) << c.name;
    auto file = File::openRead(dir / "bad.lz");
    ASSERT_TRUE(file.ok());
    auto stream = openLzip(*file, 4);
    ASSERT_TRUE(stream.ok()) << c.name << ": " << stream.error().text();
    std::string out = readAll(*stream->reader);
    size_t error_at = out.find("ERROR:");
    ASSERT_NE(error_at, std::string::npos) << c.name;
    EXPECT_EQ(out.substr(error_at), "ERROR:LZ 文件校验失败") << c.name;
    EXPECT_TRUE(data().starts_with(out.substr(0, error_at))) << c.name;
    EXPECT_FALSE(stream->verify(error_at)) << c.name;
  }
}

// While nobody reads, the workers decode no further than the members in
// flight: a few per thread, each held whole (they are far below the
// buffers), so what they read of the file stays within the compressed size
// of the first of them.
TEST_F(ParallelLzip, DecodesAheadOnlyTheMembersInFlight) {
  auto file = File::openRead(at("plain.lz"));
  ASSERT_TRUE(file.ok());
  const int threads = 3;
  auto stream = openLzip(*file, threads);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  char byte;
  ASSERT_TRUE(stream->reader->read(&byte, 1).ok());
  // Wait until the workers have settled: nothing more read for a while.
  uint64_t seen = 0;
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t now = stream->consumed->load();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  // The members' compressed sizes, from their trailers, first to last.
  const std::string whole = readFile(at("plain.lz"));
  std::vector<uint64_t> sizes;
  for (size_t end = whole.size(); end > 0;) {
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(whole[end - 8 + size_t(i)]);
    sizes.insert(sizes.begin(), size);
    end -= size;
  }
  ASSERT_EQ(sizes.size(), 31u);
  uint64_t one_each = 0, first_members = 0;
  for (size_t i = 0; i < threads * kLzipMembersPerThread; ++i) {
    first_members += sizes[i] - 26;
    if (i < size_t(threads)) one_each += sizes[i] - 26;
  }
  // Past one member a thread: done with theirs, the threads went on.
  EXPECT_GT(seen, one_each);
  EXPECT_LE(seen, first_members);
  // And the rest still comes whole.
  std::string out = std::string(1, byte) + readAll(*stream->reader);
  EXPECT_TRUE(out == data());
}

TEST(Lzip, ParallelLzipOutputDecodes) {
  Scratch dir;
  std::string data = sampleBytes(3'000'000, 9);
  writeFile(dir / "plain", data);
  // 256 KiB members: a dozen of them.
  sh("plzip -q -k -0 -B 256KiB " + quote(dir / "plain"));
  auto file = File::openRead(dir / "plain.lz");
  ASSERT_TRUE(file.ok());
  auto stream = openLzip(*file);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  EXPECT_TRUE(readAll(*stream->reader) == data);
  EXPECT_TRUE(stream->verify(data.size()));
}

TEST(Lzip, AlteredChecksumOfTheFirstMemberFailsVerification) {
  Scratch dir;
  std::string data = sampleBytes(20'000);
  std::string member = lzipOf(dir, data);
  std::string altered = member;
  altered[altered.size() - 20] ^= 0x01;
  File file;
  auto stream = openBytes(dir, altered + member, &file);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  EXPECT_TRUE(readAll(*stream->reader) == data + data);
  EXPECT_FALSE(stream->verify(2 * data.size()));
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
