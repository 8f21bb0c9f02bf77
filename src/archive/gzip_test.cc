/*
 * Checks the gzip size functions against files made by the real gzip tool. The fixture builds its
 * archives anew for each test and keeps the bytes of one single-member archive in memory, from
 * which tests derive cut or altered copies. Full decoding must give exact sizes or fail, while the
 * plausibility test only weighs a claimed size against the file's length.
 */
#include "archive/gzip.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tovrix {
namespace {

using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

// Reads the last four bytes as a little-endian number, so C0 27 09 00 gives 600,000. `bytes` must
// hold at least four bytes.
uint64_t trailerSize(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 4);
  return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24;
}

class Gzip : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir / "data", testing::sampleBytes(600'000, 3));
    writeFile(dir / "small", "hello\n");
    // With -n the header is the bare 10 bytes; named.gz stores a file name, so its header is
    // longer.
    sh("cd " + quote(dir.path()) + " && gzip -n -c data > whole.gz && gzip -n -c small > small.gz" +
       " && cat whole.gz small.gz > joined.gz && gzip -c -N data > named.gz" +
       " && cp whole.gz padded.gz && head -c 512 /dev/zero >> padded.gz" +
       " && printf '' | gzip -n > empty.gz && head -c 1000000 /dev/zero | gzip -n -9 > zeros.gz");
    whole = readFile(dir / "whole.gz");
  }
  // A copy of whole.gz cut after `n` bytes.
  std::string cut(size_t n) {
    std::string path = dir / ("cut" + std::to_string(n) + ".gz");
    writeFile(path, whole.substr(0, n));
    return path;
  }
  Scratch dir;
  std::string whole;
};

TEST_F(Gzip, WholeStreamsDecodeToTheirSize) {
  // joined.gz adds up both members, 600,000 + 6; the zeros after padded.gz's member do not start
  // another, so they add nothing.
  static const struct {
    const char* file;
    uint64_t size;
  } cases[] = {
      {"whole.gz", 600'000},  {"joined.gz", 600'006}, {"named.gz", 600'000},
      {"padded.gz", 600'000}, {"empty.gz", 0},        {"zeros.gz", 1'000'000},
  };
  for (const auto& c : cases) {
    auto size = gzipDecodedSize(Context::background(), dir / c.file);
    ASSERT_TRUE(size.ok()) << c.file << ": " << size.error().text();
    EXPECT_EQ(*size, c.size) << c.file;
  }
}

TEST_F(Gzip, CutOrDamagedStreamsFail) {
  std::string flipped = whole;
  flipped[flipped.size() / 2] ^= 0x55;
  writeFile(dir / "flipped.gz", flipped);
  std::string wrong_size = whole;
  // Changes only the top byte of the stored length: data and CRC-32 still agree, so the length
  // check alone must fail.
  wrong_size[wrong_size.size() - 1] ^= 1;
  writeFile(dir / "wrong-size.gz", wrong_size);
  for (const std::string& path :
       {cut(whole.size() / 2), cut(whole.size() - 1), cut(20), dir / "flipped.gz", dir / "wrong-size.gz"}) {
    EXPECT_FALSE(gzipDecodedSize(Context::background(), path).ok()) << path;
  }
}

TEST_F(Gzip, CancelledDecodingStops) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Cancelled before the call, so the check ahead of the first read ends it, whatever the timing.
  cancel();
  auto size = gzipDecodedSize(ctx, dir / "whole.gz");
  ASSERT_FALSE(size.ok());
  EXPECT_TRUE(size.error().isContextEnd());
}

// The trailer of a whole file is believed; one that deflate could not have
// written for a file of that length is not.
TEST_F(Gzip, TrailerSizesThatCannotBeAreNotBelieved) {
  EXPECT_TRUE(gzipSizePlausible(dir / "whole.gz", trailerSize(whole)));
  EXPECT_TRUE(gzipSizePlausible(dir / "named.gz", 600'000));
  EXPECT_TRUE(gzipSizePlausible(dir / "zeros.gz", 1'000'000));
  EXPECT_TRUE(gzipSizePlausible(dir / "empty.gz", 0));
  // A listed size of 6 allows at most 6 + 5 = 11 deflated bytes.
  EXPECT_FALSE(gzipSizePlausible(dir / "joined.gz", 6)) << "the last member's size cannot be the file's";
  EXPECT_FALSE(gzipSizePlausible(dir / "whole.gz", uint64_t(whole.size()) * 1033))
      << "beyond deflate's ratio";
  EXPECT_FALSE(gzipSizePlausible(dir / "whole.gz", whole.size() / 2)) << "smaller than the stored data";
  EXPECT_FALSE(gzipSizePlausible(dir / "missing.gz", 1));
  // A cut where the four bytes before it read as a size no deflate data of
  // that length can give.
  size_t at = 60'000;
  while (trailerSize(whole.substr(0, at)) <= uint64_t(at) * 1032) ++at;
  // The loop multiplies the full cut length, header and trailer included, so a size above that
  // also exceeds the function's tighter limit.
  EXPECT_FALSE(gzipSizePlausible(cut(at), trailerSize(whole.substr(0, at)))) << at;
}

}  // namespace
}  // namespace tovrix
