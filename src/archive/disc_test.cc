/*
 * Builds disc images in memory, writes them to a scratch folder, and checks that disc() recognises
 * them and DiscLayout::convert() turns them back into the ISO image they were made from. One ISO
 * built by xorriso serves the whole suite; makeRaw and makeCso wrap its sectors, and some tests
 * then damage or cut the result at a known byte. Inputs go to dir_ and converted images to out_.
 * convert() creates its output anew and leaves it behind on failure, so cases that share an output
 * name must remove it in between.
 */
#include "archive/disc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include "sys/file.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

// The expected sentences are spelled out here, so a changed wording of a message fails these
// tests.
constexpr const char* kNoDataFile = "请将同名 BIN 或 MDF 数据文件放在描述文件旁边";
constexpr const char* kBadCsoHeader = "仅支持 2048 字节扇区的 CSO v1 镜像";
constexpr const char* kNoTempSpace = "镜像转换所需的临时空间不足";
constexpr const char* kBadCsoIndex = "CSO 扇区索引损坏";
constexpr size_t kSector = 2048;

// Bytes that never compress and never hold 0x01, so they cannot fake a
// volume descriptor signature.
std::string noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  // The state of this xorshift generator must not be zero, because zero maps to itself and would
  // yield nothing but 0x80; the added 7 keeps seed 0 usable.
  uint32_t x = seed * 2654435761u + 7;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The top bit keeps each byte within 0x80 to 0xff, which rules out the letters of "CD001" as
    // well as 0x01.
    c = char(0x80 | (x & 0x7f));
  }
  return out;
}

// Overwrites four bytes in place, low byte first: 0x80000010 becomes 10 00 00 80. The string must
// already reach at + 4, since it is not grown.
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}

uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Without the cast a char of 0x80 or more could be sign-extended and set the higher bits of v.
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + i]);
  return v;
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  put32(s, 0, v);
  return s;
}

std::string le64(uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); }

// Gives the 24 bytes that readCsoHeader checks: magic at 0, image size at 8, block size at 16,
// version at 20, index shift at 21. The word at byte 4 is not looked at there. `magic` must hold
// at least four characters.
std::string csoHeader(uint64_t size, uint32_t block = 2048, int version = 1, int shift = 0,
                      const char* magic = "CISO") {
  return std::string(magic, 4) + le32(24) + le64(size) + le32(block) + char(version) + char(shift) +
         std::string(2, '\0');
}

// A version 1 CSO of `iso`: blocks are deflated unless that does not save
// anything or `store(i)` says so; every block starts on a multiple of
// 1 << shift. `pad(i)` bytes of filler follow block i.
std::string makeCso(const std::string& iso, int shift, bool (*store)(size_t),
                    size_t (*pad)(size_t) = [](size_t) { return size_t(0); }) {
  size_t blocks = iso.size() / kSector;
  std::string out = csoHeader(iso.size(), 2048, 1, shift);
  // The index has one entry more than there are blocks. Its room is set aside first and filled in
  // as each block's position becomes known.
  out.resize(out.size() + (blocks + 1) * 4);
  // Rounds the size up to a multiple of 1 << shift: with shift 2, 61 bytes grow to 64. Shift 0
  // changes nothing.
  auto align = [&] { out.resize((out.size() + (size_t(1) << shift) - 1) >> shift << shift); };
  for (size_t i = 0; i < blocks; ++i) {
    align();
    std::string data = iso.substr(i * kSector, kSector);
    std::string packed = testing::rawDeflate(data);
    bool stored = store(i) || packed.size() >= kSector;
    // The entry loses the low `shift` bits of the position, which is why align() must run before
    // each block. The top bit marks a stored block.
    put32(out, 24 + i * 4, uint32_t(out.size() >> shift) | (stored ? 0x80000000u : 0));
    out += stored ? data : packed;
    // The index knows no block lengths, so filler counts towards block i: it ends where block i +
    // 1 starts. Conversion copies 2048 bytes of a stored block and stops inflating at the end of
    // the DEFLATE stream, so the filler never reaches the output.
    out += std::string(pad(i), '\0');
  }
  align();
  // The extra entry gives the last block its end.
  put32(out, 24 + blocks * 4, uint32_t(out.size() >> shift));
  return out;
}

// Stores `iso` as raw sectors of `sector` bytes with the user data at
// `skip`, after `pregap` sectors of filler and before `trailer` bytes.
std::string makeRaw(const std::string& iso, size_t sector, size_t skip, size_t pregap, size_t trailer) {
  // The filler cannot hold a signature, so the probes without a pregap, which look at sector 16,
  // find nothing in it and the search goes on to 150 sectors.
  std::string out = noise(pregap * sector, 1);
  for (size_t i = 0; i < iso.size() / kSector; ++i) {
    std::string head;
    if (skip >= 16) {
      // Sector addresses count from 150, with 75 sectors to a second and 4500 to a minute, so
      // sector 0 is written as 00:02:00.
      unsigned lba = unsigned(i + 150);
      auto bcd = [](unsigned v) { return char((v / 10) << 4 | (v % 10)); };
      // The explicit lengths are needed because a literal starting with a zero byte would
      // otherwise give an empty string.
      head = std::string("\x00", 1) + std::string(10, '\xff') + std::string("\x00", 1);
      head += bcd(lba / 4500);
      head += bcd(lba / 75 % 60);
      head += bcd(lba % 75);
      head += char(skip == 16 ? 1 : 2);
    }
    // Eight bytes of subheader bring head to exactly `skip` bytes: 16 + 8 = 24 with sync and
    // header, or 8 alone without them.
    if (skip == 24 || skip == 8) head += std::string("\x00\x00\x08\x00\x00\x00\x08\x00", 8);
    std::string stored = head + iso.substr(i * kSector, kSector);
    // Fills the stored sector up: 2352 - 16 - 2048 leaves 288 bytes. `sector` must be at least
    // skip + 2048, or the unsigned difference wraps.
    stored += noise(sector - stored.size(), uint32_t(i + 3));
    out += stored;
  }
  return out + noise(trailer, 2);
}

// One ISO 9660 image made by xorriso for the whole suite.
class DiscTest : public ::testing::Test {
 protected:
  // The two data files take 1536 + 300 = 1836 sectors, so a raw conversion needs more than one
  // batch of 1024 sectors and a CSO conversion several tasks of 256 blocks.
  static void SetUpTestSuite() {
    scratch_ = new Scratch();
    std::string tree = *scratch_ / "tree";
    writeFile(tree + "/readme.txt", "disc images\n");
    writeFile(tree + "/data/blob.bin", testing::sampleBytes(3 << 20, 5));
    writeFile(tree + "/data/noise.bin", noise(600 << 10, 9));
    sh("xorriso -as mkisofs -quiet -o " + quote(*scratch_ / "x.iso") + " " + quote(tree) + " 2>/dev/null");
    iso_ = new std::string(readFile(*scratch_ / "x.iso"));
  }
  static void TearDownTestSuite() {
    delete iso_;
    delete scratch_;
  }

  static const std::string& iso() { return *iso_; }
  static std::string treeFile(const std::string& name) { return readFile(*scratch_ / ("tree/" + name)); }

  // Lists an ISO image with the real engine.
  std::string engineListing(const std::string& path) {
    // The listing goes to dir_, so that the output folder holds nothing but converted images.
    std::string out = dir_ / "listing.txt";
    sh("7zz l -ba " + quote(path) + " > " + quote(out));
    return readFile(out);
  }

  std::string write(const std::string& name, const std::string& data) {
    writeFile(dir_ / name, data);
    return dir_ / name;
  }

  Result<std::string> convertInto(const DiscLayout& layout) { return layout.convert(Context::background(), out_.path()); }

  Scratch dir_;
  Scratch out_;
  static inline Scratch* scratch_ = nullptr;
  static inline std::string* iso_ = nullptr;
};

// The trailers of 700 and 100 bytes are shorter than one stored sector, so the division in
// probeRaw drops them and the expected size stays that of the ISO. The name sub2.MDF also shows
// that the kind comes out in upper case whatever the case of the extension.
TEST_F(DiscTest, RawLayoutsConvertToTheOriginalImage) {
  static const struct {
    const char* name;
    const char* file;
    size_t sector, skip, pregap, trailer;
    const char* kind;
  } cases[] = {
      {"raw Mode 1", "mode1.bin", 2352, 16, 0, 0, "BIN"},
      {"raw Mode 2 Form 1", "mode2.bin", 2352, 24, 0, 0, "BIN"},
      {"Mode 1 with subchannel", "sub1.img", 2448, 16, 0, 0, "IMG"},
      {"Mode 2 with subchannel", "sub2.MDF", 2448, 24, 0, 0, "MDF"},
      {"Mode 2 without sync", "form.bin", 2336, 8, 0, 0, "BIN"},
      {"2048 after a 150-sector pregap", "pregap.nrg", 2048, 0, 150, 700, "NRG"},
      {"raw Mode 1 after a pregap", "pregap.bin", 2352, 16, 150, 100, "BIN"},
  };
  for (const auto& c : cases) {
    std::string path = write(c.file, makeRaw(iso(), c.sector, c.skip, c.pregap, c.trailer));
    auto layout = disc(path);
    ASSERT_TRUE(layout.ok()) << c.name << ": " << layout.error().text();
    EXPECT_EQ(layout->path, path) << c.name;
    EXPECT_EQ(layout->kind, c.kind) << c.name;
    // With a pregap this is 150 * 2048 = 307200 or 150 * 2352 = 352800; without one it is 0.
    EXPECT_EQ(layout->offset, int64_t(c.sector * c.pregap)) << c.name;
    EXPECT_EQ(layout->sector, int64_t(c.sector)) << c.name;
    EXPECT_EQ(layout->skip, int64_t(c.skip)) << c.name;
    EXPECT_EQ(layout->size, int64_t(iso().size())) << c.name;

    auto out = convertInto(*layout);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    std::string title(c.file);
    EXPECT_EQ(*out, out_.path() + "/" + title.substr(0, title.rfind('.')) + ".iso") << c.name;
    EXPECT_TRUE(readFile(*out) == iso()) << c.name << ": converted bytes differ from the original";
    std::string listing = engineListing(*out);
    EXPECT_NE(listing.find("readme.txt"), std::string::npos) << c.name << "\n" << listing;
    EXPECT_NE(listing.find("blob.bin"), std::string::npos) << c.name << "\n" << listing;
    // pregap.nrg and pregap.bin both convert to pregap.iso, so a leftover would make the later
    // case fail with "already exists".
    ASSERT_EQ(unlink(out->c_str()), 0);
  }
}

TEST_F(DiscTest, EngineExtractsTheConvertedFiles) {
  auto layout = disc(write("game.bin", makeRaw(iso(), 2352, 16, 0, 0)));
  ASSERT_TRUE(layout.ok()) << layout.error().text();
  auto out = convertInto(*layout);
  ASSERT_TRUE(out.ok()) << out.error().text();
  sh("7zz x -y -bd -o" + quote(dir_ / "x") + " " + quote(*out) + " >/dev/null");
  // The reference is the source tree, not the ISO, so this shows that the files inside survive and
  // not just the image bytes.
  EXPECT_TRUE(readFile(dir_ / "x/data/blob.bin") == treeFile("data/blob.bin"));
  EXPECT_TRUE(readFile(dir_ / "x/data/noise.bin") == treeFile("data/noise.bin"));
  EXPECT_EQ(readFile(dir_ / "x/readme.txt"), "disc images\n");
}

TEST_F(DiscTest, WholeSectorsAfterThePregapAreCopiedAndAPartialOneDropped) {
  // A footer longer than one sector: its first whole sector belongs to the image.
  std::string footer = noise(kSector + 300, 4);
  std::string path = write("long.nrg", std::string(150 * kSector, '\0') + iso() + footer);
  auto layout = disc(path);
  ASSERT_TRUE(layout.ok()) << layout.error().text();
  EXPECT_EQ(layout->offset, 150 * 2048);
  // The file holds 150 + n + 1 whole sectors and 300 bytes more. Dividing by 2048 drops the 300
  // bytes, and taking off the pregap leaves n + 1.
  EXPECT_EQ(layout->size, int64_t(iso().size() + kSector));
  auto out = convertInto(*layout);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_TRUE(readFile(*out) == iso() + footer.substr(0, kSector));
}

TEST_F(DiscTest, CsoImagesConvertToTheOriginalImage) {
  static const struct {
    const char* name;
    int shift;
    bool (*store)(size_t);
  } cases[] = {
      {"index shift 0", 0, [](size_t i) { return i % 5 == 0; }},
      {"index shift 2", 2, [](size_t i) { return i % 7 == 3; }},
  };
  for (const auto& c : cases) {
    std::string cso = makeCso(iso(), c.shift, c.store);
    // The header and index add bytes, so the file can be smaller than the ISO only if some blocks
    // were deflated.
    ASSERT_LT(cso.size(), iso().size()) << c.name << ": no block was compressed";
    std::string path = write("game.cso", cso);
    auto layout = disc(path);
    ASSERT_TRUE(layout.ok()) << c.name << ": " << layout.error().text();
    EXPECT_EQ(layout->kind, "CSO") << c.name;
    EXPECT_EQ(layout->size, int64_t(iso().size())) << c.name;
    // These fields describe raw sectors. A CSO leaves them at zero and takes its positions from
    // the block index.
    EXPECT_EQ(layout->offset + layout->sector + layout->skip, 0) << c.name;
    auto out = convertInto(*layout);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    EXPECT_EQ(*out, out_.path() + "/game.iso") << c.name;
    EXPECT_TRUE(readFile(*out) == iso()) << c.name << ": converted bytes differ from the original";
    EXPECT_NE(engineListing(*out).find("blob.bin"), std::string::npos) << c.name;
    ASSERT_EQ(unlink(out->c_str()), 0);
  }
}

// A length of 1048576 is the largest that CsoIndex::valid() admits;
// CsoBlockFaultsStopAfterTheEarlierSectors covers one byte more.
TEST_F(DiscTest, CsoBlockOfExactlyOneMebibyteIsAccepted) {
  // Block 3 is stored and followed by filler up to a stored length of 1 MiB.
  std::string cso = makeCso(
      iso(), 0, [](size_t i) { return i == 3; }, [](size_t i) { return i == 3 ? (size_t(1) << 20) - kSector : 0; });
  auto layout = disc(write("big.cso", cso));
  ASSERT_TRUE(layout.ok()) << layout.error().text();
  auto out = convertInto(*layout);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_TRUE(readFile(*out) == iso());
}

// The index entries of the examples: with shift 2, 0x80000010 is a stored
// block at byte 64 and 0x00000010 followed by 0x00000020 a compressed block
// of 64 bytes at byte 64.
TEST_F(DiscTest, CsoIndexShiftTwoBlocks) {
  const std::string sector = noise(kSector, 11);
  // Inflating stops once 2048 bytes are out, so of these 4096 bytes just the 'A' half is expected.
  // The 1000 bytes of `shorter` leave 1048 unfilled, which is an error.
  const std::string longer = std::string(kSector, 'A') + std::string(kSector, 'B');
  const std::string shorter(1000, 'C');
  std::string repeated;
  while (repeated.size() < kSector) repeated += "a disc sector, ";
  repeated.resize(kSector);
  const struct {
    const char* name;
    bool stored;
    const std::string* data;  // the stored bytes, or what is deflated
    const char* error;        // nullptr: the sector converts to the first 2048 bytes of data
  } cases[] = {
      {"stored block at 64", true, &sector, nullptr},
      {"compressed block of 64 bytes at 64", false, &repeated, nullptr},
      {"compressed block inflating past one sector", false, &longer, nullptr},
      {"compressed block inflating to less than a sector", false, &shorter, "inflate: unexpected EOF"},
  };
  for (const auto& c : cases) {
    std::string cso = csoHeader(kSector, 2048, 1, 2);
    std::string body;
    if (c.stored) {
      // The end entry is (64 + 2048) >> 2 = 528, again in units of four bytes.
      cso += le32(0x80000010) + le32((64 + kSector) >> 2);
      body = *c.data;
    } else {
      cso += le32(0x00000010) + le32(0x00000020);
      body = testing::rawDeflate(*c.data);
      // The resize below would cut a longer stream short and change what the case tests. A shorter
      // one gets zeros after its end, which the inflater does not reach.
      ASSERT_LE(body.size(), 64u) << c.name;
      body.resize(64, '\0');
    }
    // Header and two entries take 24 + 8 = 32 bytes; the padding puts the body at byte 64, where
    // the first entry points.
    cso.resize(64, '\0');
    auto layout = disc(write("small.cso", cso + body));
    ASSERT_TRUE(layout.ok()) << c.name << ": " << layout.error().text();
    auto out = convertInto(*layout);
    if (c.error) {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error().text(), c.error) << c.name;
      EXPECT_EQ(out.error().kind(), ErrorKind::kSystem) << c.name;
    } else {
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text();
      EXPECT_TRUE(readFile(*out) == c.data->substr(0, kSector)) << c.name;
    }
    // The output is created before decoding begins, so it is there after a failed case too.
    unlink((out_.path() + "/small.iso").c_str());
  }
}

// The files hold a header and nothing else, which is enough because disc() does not read the
// index. Each rejected full header breaks a single rule, so each check is tested by itself: the
// one with 4096-byte blocks, for example, keeps a size that is a multiple of 2048. The literal of
// the last row ends at its first zero byte, so that file has five bytes.
TEST_F(DiscTest, CsoHeaderChecks) {
  const struct {
    const char* name;
    std::string header;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"version 0, largest size, shift 16", csoHeader(uint64_t(1) << 36, 2048, 0, 16), nullptr},
      {"wrong magic", csoHeader(kSector, 2048, 1, 0, "CISX"), kBadCsoHeader},
      {"version 2", csoHeader(kSector, 2048, 2), kBadCsoHeader},
      {"block size 4096", csoHeader(4096, 4096), kBadCsoHeader},
      {"size 0", csoHeader(0), kBadCsoHeader},
      {"size not a multiple of 2048", csoHeader(3000), kBadCsoHeader},
      {"size above 64 GiB", csoHeader((uint64_t(1) << 36) + kSector), kBadCsoHeader},
      {"index shift 17", csoHeader(kSector, 2048, 1, 17), kBadCsoHeader},
      {"shorter than a header", "CISO\x18\0\0\0", "read: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto layout = disc(write("h.CSO", c.header));
    if (!c.error) {
      ASSERT_TRUE(layout.ok()) << c.name << ": " << layout.error().text();
      EXPECT_EQ(layout->kind, "CSO") << c.name;
      // One row is accepted, so its size of 64 GiB is written out here; another accepted row would
      // need a size of its own in the table.
      EXPECT_EQ(layout->size, int64_t(1) << 36) << c.name;
      continue;
    }
    ASSERT_FALSE(layout.ok()) << c.name;
    EXPECT_EQ(layout.error().text(), c.error) << c.name;
  }
}

TEST_F(DiscTest, CsoIndexLongerThanTheFileFailsWithoutReadingIt) {
  // The header promises 64 MiB, so an index of 128 KiB; the file ends there.
  auto layout = disc(write("big.cso", csoHeader(uint64_t(64) << 20, 2048, 1, 0)));
  // Measuring succeeds because it needs the header alone. Conversion then compares the file's 24
  // bytes with the 24 + 32769 * 4 = 131100 that header and index require, and stops there.
  ASSERT_TRUE(layout.ok()) << layout.error().text();
  auto out = convertInto(*layout);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "read: unexpected EOF");
}

TEST_F(DiscTest, CsoBlockFaultsStopAfterTheEarlierSectors) {
  static const struct {
    const char* name;
    size_t block;  // the faulty block; the blocks before it convert
    // Used only when `garbage` is false. An end of 0 then puts the block's end at its start,
    // giving an empty block.
    int64_t end;   // its new end, relative to its start (shift 0); 0 keeps it
    bool garbage;  // its bytes are overwritten with no DEFLATE stream
    const char* error;
  } cases[] = {
      {"block 3 ends where it starts", 3, 0, false, kBadCsoIndex},
      {"block 3 ends before it starts", 3, -1, false, kBadCsoIndex},
      {"block 2 longer than 1 MiB", 2, (1 << 20) + 1, false, kBadCsoIndex},
      {"block 5 is no DEFLATE stream", 5, 0, true, "inflate: invalid block type"},
  };
  for (const auto& c : cases) {
    std::string cso = makeCso(iso(), 0, [](size_t) { return false; });
    uint32_t start = get32(cso, 24 + c.block * 4);
    // makeCso stores a block that deflating does not shrink, even though no storing was asked for.
    // The arithmetic below needs a start without the flag.
    ASSERT_EQ(start & 0x80000000u, 0u) << c.name << ": the block must be compressed";
    uint32_t next = get32(cso, 24 + (c.block + 1) * 4);
    if (c.garbage) {
      // The next entry may carry the stored flag, which is no part of its position and is masked
      // off. A first byte of 0xff selects the reserved block type 3, hence the expected message.
      std::fill(cso.begin() + start, cso.begin() + (next & 0x7fffffff), '\xff');
    } else {
      // The end of a block is the start entry of the next one, so that entry is changed and its
      // stored flag kept. The sum is done in 64 signed bits so that -1 works.
      put32(cso, 24 + (c.block + 1) * 4, (next & 0x80000000u) | uint32_t(int64_t(start) + c.end));
    }
    auto layout = disc(write("bad.cso", cso));
    ASSERT_TRUE(layout.ok()) << c.name << ": " << layout.error().text();
    auto out = convertInto(*layout);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().text(), c.error) << c.name;
    // A broken index entry ends the usable blocks before decoding starts. The bad stream in block
    // 5 is found while later batches may already be written, and the file is cut back to 5 * 2048
    // = 10240 bytes.
    EXPECT_TRUE(readFile(out_.path() + "/bad.iso") == iso().substr(0, c.block * kSector)) << c.name;
    ASSERT_EQ(unlink((out_.path() + "/bad.iso").c_str()), 0);
  }
}

TEST_F(DiscTest, ShortFilesFailWithTheReadError) {
  // A CSO cut inside its block index.
  auto cso = disc(write("cutindex.cso", makeCso(iso(), 0, [](size_t) { return false; }).substr(0, 40)));
  // The 40 bytes hold the header and four index entries, so the image is still recognised and the
  // cut shows at conversion.
  ASSERT_TRUE(cso.ok()) << cso.error().text();
  auto out = convertInto(*cso);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "read: unexpected EOF");

  // A raw image cut inside stored sector 1500 after it was measured: the
  // sectors before it are written.
  std::string path = write("cut.bin", makeRaw(iso(), 2352, 16, 0, 0));
  auto raw = disc(path);
  ASSERT_TRUE(raw.ok()) << raw.error().text();
  // Sector 1500 keeps its 16 header bytes and 1000 of its 2048 data bytes. In the second batch,
  // which starts at sector 1024, convertStored counts 476 whole sectors, and 1024 + 476 = 1500
  // reach the output.
  ASSERT_EQ(truncate(path.c_str(), 1500 * 2352 + 16 + 1000), 0);
  out = convertInto(*raw);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "read: unexpected EOF");
  EXPECT_TRUE(readFile(out_.path() + "/cut.iso") == iso().substr(0, 1500 * kSector));
}

TEST_F(DiscTest, DescriptorsMapToTheirDataFile) {
  static const struct {
    const char* name;
    std::vector<std::string> files;  // a trailing "/" makes a folder, "@" a symbolic link
    const char* picked;
    const char* measured;  // nullptr: the descriptor error
    const char* kind;
  } cases[] = {
      {"cue beside bin", {"game.cue", "game.bin"}, "game.cue", "game.bin", "BIN"},
      {"cue beside upper-case BIN", {"game.cue", "game.BIN"}, "game.cue", "game.BIN", "BIN"},
      {"upper-case CUE", {"GAME.CUE", "GAME.bin"}, "GAME.CUE", "GAME.bin", "BIN"},
      {"mds beside mdf", {"game.mds", "game.mdf"}, "game.mds", "game.mdf", "MDF"},
      {"mds beside upper-case MDF", {"game.mds", "game.MDF"}, "game.mds", "game.MDF", "MDF"},
      {"cue alone", {"game.cue"}, "game.cue", nullptr, ""},
      {"mds alone", {"game.mds", "game.bin"}, "game.mds", nullptr, ""},
      {"data file of another name", {"game.cue", "Track 01.bin"}, "game.cue", nullptr, ""},
      {"data entry is a folder", {"game.cue", "game.bin/"}, "game.cue", nullptr, ""},
      {"data entry is a link", {"game.cue", "real.bin", "game.bin@real.bin"}, "game.cue", nullptr, ""},
  };
  // Forty sectors are enough to include the volume descriptor at sector 16.
  const std::string image = makeRaw(iso().substr(0, 40 * kSector), 2352, 16, 0, 0);
  for (const auto& c : cases) {
    Scratch folder;
    for (const std::string& f : c.files) {
      if (f.ends_with("/")) {
        ASSERT_EQ(mkdir((folder / f).c_str(), 0755), 0);
      } else if (auto at = f.find('@'); at != std::string::npos) {
        // The link target is a bare name, which resolves inside the same folder.
        ASSERT_EQ(symlink(f.substr(at + 1).c_str(), (folder / f.substr(0, at)).c_str()), 0);
      } else {
        writeFile(folder / f, f.ends_with(".cue") || f.ends_with(".mds") || f.ends_with(".CUE") ? "FILE" : image);
      }
    }
    std::string picked = folder / c.picked;
    auto layout = disc(picked);
    if (!c.measured) {
      // With no data file the descriptor's own path comes back, and disc() reports the error on
      // seeing its extension.
      EXPECT_EQ(discSource(picked), picked) << c.name;
      ASSERT_FALSE(layout.ok()) << c.name;
      EXPECT_EQ(layout.error().text(), kNoDataFile) << c.name;
      continue;
    }
    EXPECT_EQ(discSource(picked), folder / c.measured) << c.name;
    ASSERT_TRUE(layout.ok()) << c.name << ": " << layout.error().text();
    EXPECT_EQ(layout->path, folder / c.measured) << c.name;
    EXPECT_EQ(layout->kind, c.kind) << c.name;
    EXPECT_EQ(layout->sector, 2352) << c.name;
  }
  EXPECT_EQ(discSource("/x/game.iso"), "/x/game.iso");
  // The ".cue" belongs to a folder here; the extension is taken from the last path component.
  EXPECT_EQ(discSource("/x.cue/game"), "/x.cue/game");
}

// The reasons differ: a plain ISO matches the first probe, the audio track has no signature, and
// the tiny file ends before any probed position. The last two rows are turned away by extension
// before they are opened, whatever they contain.
TEST_F(DiscTest, FilesThatNeedNoConversionGiveTheEmptyLayout) {
  const struct {
    const char* name;
    const char* file;
    std::string data;
  } cases[] = {
      {"plain ISO named .img", "plain.img", iso()},
      {"plain ISO named .bin", "plain.bin", iso()},
      {"audio track", "audio.bin", noise(2352 * 200, 8)},
      {"too short for any probe", "tiny.nrg", "NRG"},
      {"an .iso", "x.iso", makeRaw(iso(), 2352, 16, 0, 0)},
      {"another extension", "notes.txt", "\x01" "CD001\x01"},
  };
  for (const auto& c : cases) {
    auto layout = disc(write(c.file, c.data));
    ASSERT_TRUE(layout.ok()) << c.name << ": " << layout.error().text();
    EXPECT_EQ(layout->kind, "") << c.name;
    EXPECT_EQ(layout->path, "") << c.name;
    EXPECT_EQ(layout->size, 0) << c.name;
  }
  // Its extension is one that gets opened, so the failure to open it is passed on instead of an
  // empty layout.
  auto missing = disc(dir_ / "missing.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "找不到文件或文件夹：" + dir_ / "missing.bin");
}

TEST_F(DiscTest, ChecksBeforeWriting) {
  auto layout = disc(write("game.bin", makeRaw(iso(), 2352, 16, 0, 0)));
  ASSERT_TRUE(layout.ok()) << layout.error().text();

  DiscLayout huge = *layout;
  // This is the largest multiple of 2048 that an int64_t holds, more than any disk has free. The
  // space check comes before the output is created, so the folder must stay empty.
  huge.size = INT64_MAX / kSector * kSector;
  auto out = convertInto(huge);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), kNoTempSpace);
  EXPECT_TRUE(testing::listNames(out_.path()).empty());

  writeFile(out_.path() + "/game.iso", "taken");
  out = convertInto(*layout);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ErrorKind::kAlreadyExists);
  // The failed conversion must leave a file that was already there untouched.
  EXPECT_EQ(readFile(out_.path() + "/game.iso"), "taken");
}

TEST_F(DiscTest, CancelledConversionWritesNothing) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Cancelled before the conversion starts, so the first context check already fails.
  cancel();
  static const struct {
    const char* name;
    const char* file;
    bool cso;
  } cases[] = {{"raw sectors", "game.bin", false}, {"CSO blocks", "game.cso", true}};
  for (const auto& c : cases) {
    std::string data = c.cso ? makeCso(iso(), 0, [](size_t) { return false; }) : makeRaw(iso(), 2352, 24, 0, 0);
    auto layout = disc(write(c.file, data));
    ASSERT_TRUE(layout.ok()) << c.name << ": " << layout.error().text();
    auto out = layout->convert(ctx, out_.path());
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().kind(), ErrorKind::kCancelled) << c.name;
    // The output file exists but is empty, since convert() creates it before the first context
    // check; the unlink below confirms that it is there.
    EXPECT_EQ(readFile(out_.path() + "/game.iso"), "") << c.name;
    ASSERT_EQ(unlink((out_.path() + "/game.iso").c_str()), 0);
  }
}

}  // namespace
}  // namespace tovrix
