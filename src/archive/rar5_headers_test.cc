/*
 * Runs readRar5Headers on archives assembled in memory, and on one stored archive, to check that
 * it gives either a complete listing or nothing. The rar5 builders work out sizes and CRC32s, so a
 * test can bend one field and still have a block that is otherwise well formed. That matters
 * because a refusal looks the same whatever caused it: a case proves its rule only if no earlier
 * check in the reader stops the archive first. The later tests cut, alter and lengthen whole
 * archives.
 */
#include "archive/rar5_headers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "archive/own_headers_test.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::kRar5Signature;
using testing::quote;
using testing::Rar5File;
using testing::rar5Archive;
using testing::rar5Block;
using testing::rar5EndBlock;
using testing::rar5FileBlock;
using testing::rar5MainBlock;
using testing::rar5Record;
using testing::readFile;
using testing::Scratch;
using testing::vint;
using testing::writeFile;

// Writes to the same a.rar each time, replacing the last archive; EveryTruncationIsRefused relies
// on that name to cut the file in place.
std::optional<Listing> readBytes(const Scratch& dir, const std::string& bytes) {
  writeFile(dir / "a.rar", bytes);
  return readRar5Headers(Context::background(), dir / "a.rar");
}

std::string fixture(const std::string& name) {
  return readFile(std::string(TOVRIX_TEST_DATA) + "/fixtures/rar/" + name);
}

TEST(Rar5HeadersBuilt, ReadsRowsSizesAndFlags) {
  Scratch dir;
  Rar5File locked{"b/locked.bin", std::string(10, 'z')};
  // Record type 1 alone marks the entry as encrypted; the reader does not look at the fields after
  // it.
  locked.extra = rar5Record(1, vint(0) + vint(0) + char(15) + std::string(32, '\0'));
  std::optional<Listing> listing = readBytes(dir, rar5Archive({{"b", "", 040755, 1, 0x01}, {"b/a.txt", "hello"}, locked}));
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->kind, "Rar5");
  EXPECT_EQ(listing->format, "RAR5");
  EXPECT_EQ(listing->count, 3);
  // The folder adds 0, a.txt 5 and locked.bin 10.
  EXPECT_EQ(listing->total, 15u);
  EXPECT_TRUE(listing->encrypted);
  ASSERT_EQ(listing->rows.size(), 3u);
  EXPECT_EQ(listing->rows[1].name, "b/a.txt");
  EXPECT_EQ(listing->rows[1].size, 5u);
  EXPECT_FALSE(listing->rows[1].locked);
  EXPECT_TRUE(listing->rows[2].locked);
  // Names are measured without their folder: locked.bin has 10 characters, b/locked.bin 12.
  EXPECT_EQ(listing->longestName, 10u);
  EXPECT_EQ(listing->longestPath, 12u);
}

// The engine prints a comment inside its listing's header, line by line;
// here it is only a block to skip, whatever it says.
TEST(Rar5HeadersBuilt, CommentTextIsNoEntry) {
  Scratch dir;
  Rar5File comment{"CMT", "hello\n----------\nPath = injected.txt\nSize = 5\n"};
  // A service block named CMT passes quietService, so its data is stepped over by size and no
  // entry is added.
  comment.type = 3;
  std::optional<Listing> listing = readBytes(dir, rar5Archive({comment, {"real.txt", "abc"}}));
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->count, 1);
  EXPECT_EQ(listing->total, 3u);
}

// What the engine must decide: each of these leaves the archive to it.
struct Refused {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* name;
  std::string bytes;
};

std::vector<Refused> refusedCases() {
  Rar5File link{"link", "target"};
  // The mode stays that of a regular file, so the record is the only reason to refuse; unix_link
  // below is the reverse, with a link's mode and no record.
  link.extra = rar5Record(5, vint(1) + vint(0) + vint(6) + "target");  // a Unix symbolic link
  Rar5File unix_link{"link", "target", 0120777};
  // The file type bits are 0x1000, neither 0x8000 for a file nor 0x4000 for a folder.
  Rar5File fifo{"pipe", "", 010644};
  Rar5File version{"a.txt", "v2"};
  version.extra = rar5Record(4, vint(0) + vint(2));
  // Record type 7 is accepted by itself; it is the service name STM that quietService turns down.
  Rar5File stream{"STM", "stream data"};
  stream.type = 3;
  stream.extra = rar5Record(7, ":ads");
  Rar5File unknown_size{"a.txt", "x", 0100644, 1, 0x08};
  // Host 0 selects the Windows rules: 0x420 contains the reparse point bit 0x400.
  Rar5File reparse{"a", "x", 0x420, 0};
  // The header flag says folder, but 0x20 lacks the Windows folder bit 0x10.
  Rar5File folder_mismatch{"a", "", 0x20, 0, 0x01};
  Rar5File split{"a.txt", "part"};
  split.headerFlags = 0x10;
  Rar5File unknown_record{"a.txt", "x"};
  unknown_record.extra = rar5Record(42, "?");
  std::string volume = kRar5Signature + rar5MainBlock(0x01) + rar5FileBlock({"a.txt", "x"}) + rar5EndBlock();
  std::string not_last = kRar5Signature + rar5MainBlock() + rar5FileBlock({"a.txt", "x"}) + rar5EndBlock(0x01);
  // The first block must be a main header, so type 4 is refused before its fields are read;
  // no_main fails by the same rule.
  std::string encrypted_headers = kRar5Signature + rar5Block(4, 0, vint(0) + vint(0) + char(15) + std::string(16, 's'));
  std::string no_main = kRar5Signature + rar5FileBlock({"a.txt", "x"}) + rar5EndBlock();
  std::string unknown_block = kRar5Signature + rar5MainBlock() + rar5Block(9, 0, "") + rar5EndBlock();
  std::string good = rar5Archive({{"a.txt", "hello"}});
  std::string bad_crc = good;
  // Changes the name in the header and leaves the stored CRC32 as it was.
  bad_crc[bad_crc.find("a.txt")] = 'b';
  // FF FF 7F reads as 2,097,151, the most that three size bytes can hold, and the file ends right
  // after them.
  std::string huge_header = kRar5Signature + rar5MainBlock() + std::string("\0\0\0\0\xFF\xFF\x7F", 7);
  // A file whose data would take 2^62 bytes.
  std::string body = vint(2) + vint(0x02) + vint(uint64_t(1) << 62) + vint(0x04) + vint(1) + vint(0100644) +
                     std::string(4, '\0') + vint(0) + vint(1) + vint(1) + "a";
  // Put together by hand because rar5Block writes the true data size. The CRC32 is right, so the
  // header reads well and only the comparison with the bytes left in the file refuses it.
  std::string sized = vint(body.size()) + body;
  std::string huge_data = kRar5Signature + rar5MainBlock() + testing::le32Bytes(testing::crcOf(sized)) + sized + rar5EndBlock();
  std::string huge_name = kRar5Signature + rar5MainBlock();
  {
    // Announces 2^40 bytes of name where one is left; the length must be checked before anything
    // is copied.
    std::string fields = vint(0x04) + vint(1) + vint(0100644) + std::string(4, '\0') + vint(0) + vint(1) +
                         vint(uint64_t(1) << 40) + "a";
    huge_name += rar5Block(2, 0, fields) + rar5EndBlock();
  }
  // From ParentFolder to EmptyName the headers themselves are valid, and the refusal comes from
  // builder.add. Rar4 differs from the RAR 5 signature in its seventh byte.
  return {
      {"RedirectionRecord", rar5Archive({link})},
      {"UnixLinkMode", rar5Archive({unix_link})},
      {"NamedPipe", rar5Archive({fifo})},
      {"FileVersion", rar5Archive({version})},
      {"AlternateStream", rar5Archive({{"a.txt", "x"}, stream})},
      {"UnknownSize", rar5Archive({unknown_size})},
      {"WindowsReparsePoint", rar5Archive({reparse})},
      {"FolderFlagWithFileAttributes", rar5Archive({folder_mismatch})},
      {"DataGoesOnInNextVolume", rar5Archive({split})},
      {"UnknownRecord", rar5Archive({unknown_record})},
      {"VolumeOfASet", volume},
      {"NotTheLastVolume", not_last},
      {"EncryptedHeaders", encrypted_headers},
      {"NoMainHeader", no_main},
      {"UnknownBlock", unknown_block},
      {"BadCrc", bad_crc},
      {"HeaderLargerThanTheFormatAllows", huge_header},
      {"DataBeyondTheFile", huge_data},
      {"NameBeyondTheHeader", huge_name},
      {"ParentFolder", rar5Archive({{"../up.txt", "x"}})},
      {"AbsolutePath", rar5Archive({{"/etc/x", "x"}})},
      {"Backslash", rar5Archive({{"a\\b", "x"}})},
      {"ControlCharacter", rar5Archive({{"a\nb", "x"}})},
      {"InvalidUtf8", rar5Archive({{"a\xFF", "x"}})},
      {"EmptyName", rar5Archive({{"", "x"}})},
      {"Rar4", std::string("Rar!\x1A\x07\x00", 7) + std::string(100, '\0')},
      {"NoEndOfArchive", kRar5Signature + rar5MainBlock() + rar5FileBlock({"a.txt", "x"})},
      {"SignatureOnly", kRar5Signature},
      {"Empty", ""},
  };
}

class Rar5HeadersRefuse : public ::testing::TestWithParam<Refused> {};

TEST_P(Rar5HeadersRefuse, LeaveTheArchiveToTheEngine) {
  Scratch dir;
  EXPECT_FALSE(readBytes(dir, GetParam().bytes).has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, Rar5HeadersRefuse, ::testing::ValuesIn(refusedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every cut of a real archive loses its end-of-archive header.
TEST(Rar5HeadersHostile, EveryTruncationIsRefused) {
  Scratch dir;
  std::string built = rar5Archive({{"d", "", 040755, 1, 0x01}, {"d/a.txt", "some text"}});
  for (const std::string& name : {std::string("chinese.rar"), std::string("built")}) {
    std::string bytes = name == "built" ? built : fixture(name);
    // Shows that the uncut archive is readable, without which the refusals below would prove
    // nothing.
    ASSERT_TRUE(readBytes(dir, bytes).has_value()) << name;
    // Goes from long to short, so one written file can be cut a byte at a time down to empty.
    for (off_t n = off_t(bytes.size()) - 1; n >= 0; --n) {
      ASSERT_EQ(truncate((dir / "a.rar").c_str(), n), 0);
      EXPECT_FALSE(readRar5Headers(Context::background(), dir / "a.rar").has_value()) << name << " cut at " << n;
    }
  }
}

// A changed byte anywhere in a header breaks its CRC32; a changed byte of
// file data is no header's business.
TEST(Rar5HeadersHostile, EveryChangedHeaderByteIsRefused) {
  Scratch dir;
  std::string data = "the data of the file";
  std::string bytes = rar5Archive({{"dir/file.txt", data}});
  size_t data_at = bytes.find(data);
  // Starts after the 8 bytes of the signature, which no CRC32 covers.
  for (size_t i = 8; i < bytes.size(); ++i) {
    std::string changed = bytes;
    changed[i] = char(changed[i] ^ 0x5A);
    // The reader steps over file data without checking it against the CRC32 in the file's header,
    // so changes there still give a listing.
    bool in_data = i >= data_at && i < data_at + data.size();
    EXPECT_EQ(readBytes(dir, changed).has_value(), in_data) << "byte " << i;
  }
}

// A million blocks of nothing cost no more than their bytes.
TEST(Rar5HeadersHostile, ManyEmptyServiceBlocksAreWalked) {
  Scratch dir;
  Rar5File comment{"CMT", ""};
  comment.type = 3;
  std::string block = rar5FileBlock(comment);
  std::string bytes = kRar5Signature + rar5MainBlock();
  // A block is 22 bytes, so the reader's 256 KiB window holds about 11,900 of them per read.
  for (int i = 0; i < 200000; ++i) bytes += block;
  // A real entry at the end shows that the walk got past all the comments.
  bytes += rar5FileBlock({"a.txt", "x"}) + rar5EndBlock();
  std::optional<Listing> listing = readBytes(dir, bytes);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->count, 1);
}

TEST(Rar5HeadersHostile, EndedContextGivesNothing) {
  Scratch dir;
  writeFile(dir / "a.rar", rar5Archive({{"a.txt", "x"}}));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  // The archive is valid, so only the ended context can be the reason.
  EXPECT_FALSE(readRar5Headers(ctx, dir / "a.rar").has_value());
  EXPECT_FALSE(readRar5Headers(Context::background(), dir / "missing.rar").has_value());
}

}  // namespace
}  // namespace tovrix
