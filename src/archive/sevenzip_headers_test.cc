/*
 * Builds 7Z archives byte by byte and checks which ones readSevenZipHeaders lists itself and for
 * which it returns nothing. The builders nest: plainHeader joins the parts from copyStreams and
 * namesProperty, sevenZipAround puts the signature and start header around the result, and
 * readBytes writes it to a scratch folder and reads it back. The refused archives form one table
 * that a parameterized test runs through. The last tests damage archives made by the real engine,
 * by cutting them or changing header bytes, or end the context before reading.
 */
#include "archive/sevenzip_headers.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "archive/own_headers_test.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::le32Bytes;
using testing::le64Bytes;
using testing::quote;
using testing::readFile;
using testing::sampleBytes;
using testing::Scratch;
using testing::sevenZipAround;
using testing::sh;
using testing::writeFile;

// Writes over the same a.7z on a second call, so a folder holds one archive at a time.
std::optional<Listing> readBytes(const Scratch& dir, const std::string& bytes) {
  writeFile(dir / "a.7z", bytes);
  return readSevenZipHeaders(Context::background(), dir / "a.7z");
}

// The header's variable-length number, in its longest form for big values.
std::string num(uint64_t v) { return v < 0x80 ? std::string(1, char(v)) : "\xFF" + le64Bytes(v); }

// Little-endian UTF-16 with its two-byte terminator: "a" becomes 61 00 00 00. Putting a zero after
// the character is right for ASCII only.
std::string utf16(const std::string& ascii) {
  std::string out;
  // The braces matter: they make a string of these two characters, while parentheses would ask for
  // `c` copies of the zero byte.
  for (char c : ascii) out += std::string{c, '\0'};
  return out + std::string(2, '\0');
}

// Property 0x11 holds its size, a zero byte saying that the names follow right here, then the
// names one after the other. For {"a"} the size is 1 + 4 = 5.
std::string namesProperty(const std::vector<std::string>& names) {
  std::string data = std::string(1, '\0');
  for (const std::string& n : names) data += utf16(n);
  return "\x11" + num(data.size()) + data;
}

// One stored ("copy") folder of `size` bytes at the start of the packed streams.
std::string copyStreams(uint64_t size, const std::string& substreams = "") {
  // Pack info (06) places one stream at offset 0 and gives its size (09); unpack info (07, 0B)
  // describes one folder with one coder, whose one-byte method id 00 means copy, and 0C gives the
  // unpacked size. The zero bytes closing each part are added as characters, because a plain
  // literal turned into a std::string ends at its first zero.
  return std::string("\x04") + "\x06" + num(0) + num(1) + "\x09" + num(size) + '\0' + "\x07\x0B" + num(1) + '\0' +
         num(1) + "\x01" + '\0' + "\x0C" + num(size) + '\0' + substreams + '\0';
}

// A plain header: one stored file "a" holding "hello".
std::string plainHeader(const std::string& files_extra = "", const std::vector<std::string>& names = {"a"}) {
  // The two closing zeros end the file properties and then the header, so `files_extra` has to
  // stand before them. The stream is 5 bytes long whatever the names are, so the packed data to go
  // with it is "hello".
  return std::string("\x01") + copyStreams(5) + "\x05" + num(names.size()) + namesProperty(names) + files_extra +
         '\0' + '\0';
}

// Also the control for the refused cases: it shows that the builders give an archive the reader
// accepts.
TEST(SevenZipHeadersBuilt, ReadsAStoredFile) {
  Scratch dir;
  std::optional<Listing> listing = readBytes(dir, sevenZipAround(plainHeader(), "hello"));
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->kind, "7z");
  EXPECT_EQ(listing->format, "7Z");
  EXPECT_EQ(listing->count, 1);
  EXPECT_EQ(listing->total, 5u);
  ASSERT_EQ(listing->rows.size(), 1u);
  EXPECT_EQ(listing->rows[0].name, "a");
}

// An archive with no header at all is a listing with no rows, which differs from returning
// nothing: the caller need not ask the engine.
TEST(SevenZipHeadersBuilt, NoHeaderIsAnEmptyArchive) {
  Scratch dir;
  std::optional<Listing> listing = readBytes(dir, sevenZipAround(""));
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->count, 0);
  EXPECT_TRUE(listing->rows.empty());
}

struct Refused {
  const char* name;
  std::string bytes;
};

// Works on a copy and leaves the checksums as they were. Byte 13 belongs to the header's offset,
// which the start header's CRC covers; byte 6 is the major version, which lies outside that CRC,
// so the version itself has to be refused.
std::string withStartHeader(std::string bytes, size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

// `good` is the archive ReadsAStoredFile accepts, so in the cases cut or altered from it the one
// change is what causes the refusal.
std::vector<Refused> refusedCases() {
  std::string good = sevenZipAround(plainHeader(), "hello");
  std::string bad_header_crc = good;
  // The header ends the file, so the third byte from the end is inside it, in the name's
  // terminator. The CRC kept in the start header no longer fits.
  bad_header_crc[bad_header_crc.size() - 3] ^= 1;
  // Two files but a single stream of data, and no property marks either file as empty.
  std::string two_names = plainHeader("", {"a", "b"});
  // An encoded header: streams info of one folder whose coders are given.
  // `unpack`: the size of each coder's output.
  auto encoded = [](const std::string& coders, const std::string& unpack, uint64_t packed_size) {
    // 0x17 announces a packed header where a plain one begins with 0x01. What follows has the
    // layout of copyStreams, except that `coders` begins with the number of coders and `unpack`
    // holds an already encoded size for each.
    return std::string("\x17") + "\x06" + num(0) + num(1) + "\x09" + num(packed_size) + '\0' + "\x07\x0B" + num(1) +
           '\0' + coders + "\x0C" + unpack + '\0' + '\0';
  };
  std::string lzma_coder = std::string("\x01") + "\x23\x03\x01\x01\x05\x5D\x00\x00\x10\x00";
  std::string aes_coder = std::string("\x01") + "\x24\x06\xF1\x07\x01\x00";
  std::string bcj_lzma = std::string("\x02") + "\x04\x03\x03\x01\x03" + "\x23\x03\x01\x01\x05\x5D\x00\x00\x10\x00" +
                         num(0) + num(1);  // bind pair: coder 1's output into coder 0
  // Bit lists start at the highest bit, so 0x80 marks the first item. Property 0x0E says that file
  // 0 has no stream, and 0x10 marks the first of the files without a stream as an anti-item.
  std::string anti = std::string("\x0E") + num(1) + "\x80" + "\x10" + num(1) + "\x80";
  // The name is the single unit D800, half of a surrogate pair, then the terminator: 4 bytes and
  // the leading zero make 5. The literal's length is given because it starts with a zero byte.
  std::string lone_surrogate = std::string("\x01") + copyStreams(5) + "\x05" + num(1) + "\x11" + num(5) + '\0' +
                               std::string("\x00\xD8\x00\x00", 4) + '\0' + '\0';
  // Property 0x15 carries the attributes; its size of 6 is one byte for "defined for all files",
  // one for "stored here" and four for the value.
  std::string dir_with_data =
      std::string("\x15") + num(6) + "\x01" + '\0' + le32Bytes(0x10);  // the folder attribute on a file
  // The upper 16 bits are a Unix mode, flagged by 0x8000: A1FF is octal 120777, a symbolic link.
  std::string unix_link = std::string("\x15") + num(6) + "\x01" + '\0' + le32Bytes(0xA1FF8020);
  // Mode 11A4 is octal 010644, a named pipe.
  std::string unix_fifo = std::string("\x15") + num(6) + "\x01" + '\0' + le32Bytes(0x11A48020);
  // 0x400 is the Windows reparse point attribute, set next to the archive bit 0x20.
  std::string reparse = std::string("\x15") + num(6) + "\x01" + '\0' + le32Bytes(0x420);
  return {
      {"StartHeaderCrc", withStartHeader(good, 13, '\x01')},
      {"HeaderCrc", bad_header_crc},
      {"MajorVersion", withStartHeader(good, 6, '\x01')},
      {"HeaderBeyondTheFile", good.substr(0, good.size() - 1)},
      {"HugeFileCount", sevenZipAround(std::string("\x01\x05") + num(uint64_t(1) << 60) + '\0' + '\0')},
      {"HugeFolderCount",
       sevenZipAround(std::string("\x01\x04\x07\x0B") + num(uint64_t(1) << 62) + std::string(4, '\0'))},
      {"HugePackCount", sevenZipAround(std::string("\x01\x04\x06") + num(0) + num(uint64_t(1) << 50) + "\x09\x00")},
      {"HugeSubStreamCount",
       sevenZipAround(std::string("\x01") + copyStreams(5, "\x08\x0D" + num(uint64_t(1) << 40) + '\0'), "hello")},
      {"FewerNamesThanFiles", sevenZipAround(std::string("\x01") + copyStreams(5) + "\x05" + num(2) +
                                                 namesProperty({"a"}) + '\0' + '\0',
                                             "hello")},
      {"MoreFilesThanStreams", sevenZipAround(two_names, "hello")},
      {"NoNames", sevenZipAround(std::string("\x01") + copyStreams(5) + "\x05" + num(1) + '\0' + '\0', "hello")},
      {"LoneSurrogate", sevenZipAround(lone_surrogate, "hello")},
      {"AntiItem", sevenZipAround(std::string("\x01\x05") + num(1) + anti + namesProperty({"a"}) + '\0' + '\0')},
      {"FolderAttributeOnAFile", sevenZipAround(plainHeader(dir_with_data), "hello")},
      {"UnixLink", sevenZipAround(plainHeader(unix_link), "hello")},
      {"UnixPipe", sevenZipAround(plainHeader(unix_fifo), "hello")},
      {"ReparsePoint", sevenZipAround(plainHeader(reparse), "hello")},
      {"ParentFolder", sevenZipAround(plainHeader("", {"../a"}), "hello")},
      {"AbsolutePath", sevenZipAround(plainHeader("", {"/a"}), "hello")},
      {"ParentFolderBehindBackslashes", sevenZipAround(plainHeader("", {"a\\..\\..\\x"}), "hello")},
      {"LeadingBackslash", sevenZipAround(plainHeader("", {"\\x"}), "hello")},
      {"EncodedHeaderOfATerabyte", sevenZipAround(encoded(lzma_coder, num(uint64_t(1) << 40), 5), "hello")},
      {"EncryptedHeader", sevenZipAround(encoded(aes_coder, num(16), 16), std::string(16, 'x'))},
      {"FilteredHeader", sevenZipAround(encoded(bcj_lzma, num(16) + num(16), 16), std::string(16, 'x'))},
      {"PackedHeaderBeyondTheFile", sevenZipAround(encoded(lzma_coder, num(100), 1000), "hello")},
      {"DamagedPackedHeader", sevenZipAround(encoded(lzma_coder, num(100), 16), std::string(16, '\xFF'))},
      {"PackedDataRunsIntoTheHeader", sevenZipAround(plainHeader(), "hel")},
      {"MorePackedStreamsThanFoldersUse",
       sevenZipAround(std::string("\x01") + "\x04" + "\x06" + num(0) + num(2) + "\x09" + num(2) + num(3) + '\0' +
                          "\x07\x0B" + num(1) + '\0' + num(1) + "\x01" + '\0' + "\x0C" + num(5) + '\0' + '\0' +
                          "\x05" + num(1) + namesProperty({"a"}) + '\0' + '\0',
                      "hello")},
      {"NotA7z", std::string(64, 'x')},
      {"Short", std::string("7z\xBC\xAF\x27\x1C", 6)},
  };
}

class SevenZipHeadersRefuse : public ::testing::TestWithParam<Refused> {};

TEST_P(SevenZipHeadersRefuse, LeaveTheArchiveToTheEngine) {
  Scratch dir;
  EXPECT_FALSE(readBytes(dir, GetParam().bytes).has_value());
}

// The case's name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, SevenZipHeadersRefuse, ::testing::ValuesIn(refusedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Archives made by the engine, cut short anywhere: the header is at the end.
TEST(SevenZipHeadersHostile, EveryTruncationIsRefused) {
  // The options cover a plain header, the default header handling, and encrypted data whose header
  // stays readable, since -p alone does not encrypt it.
  Scratch dir;
  testing::makeFiles(dir, {"src/", "src/a.txt", "src/d/", "src/d/b.txt"});
  writeFile(dir / "src/s.bin", sampleBytes(3000));
  for (const char* options : {"-mhc=off", "-mx9", "-psecret -mx1"}) {
    // The engine's `a` command adds to an existing archive, so the one cut down in the previous
    // round has to go first.
    sh("cd " + quote(dir.path()) + " && rm -f a.7z && " + quote(testing::realEnginePath()) + " a -t7z -bd -y " +
       options + " a.7z src >/dev/null");
    // Without this check the refusals below would prove nothing, as an archive the reader cannot
    // read at all would pass them.
    ASSERT_TRUE(readSevenZipHeaders(Context::background(), dir / "a.7z").has_value()) << options;
    // Shorter and shorter, in place.
    for (off_t n = off_t(readFile(dir / "a.7z").size()) - 1; n >= 0; --n) {
      ASSERT_EQ(truncate((dir / "a.7z").c_str(), n), 0);
      EXPECT_FALSE(readSevenZipHeaders(Context::background(), dir / "a.7z").has_value()) << options << " cut at " << n;
    }
  }
}

// Every byte of a real plain header changed, its CRC made to match again:
// the reader walks only what is there (the sanitizer build watches) and
// whatever it gives holds together.
TEST(SevenZipHeadersHostile, ChangedHeaderBytesWithMatchingCrc) {
  Scratch dir;
  testing::makeFiles(dir, {"src/", "src/a.txt", "src/d/", "src/d/b.txt", "src/empty"});
  writeFile(dir / "src/s.bin", sampleBytes(3000));
  // The header has to be plain for a changed byte to reach the parser as it is. Without solid
  // blocks each file with data gets its own folder, which gives the header more structure to
  // damage.
  sh("cd " + quote(dir.path()) + " && " + quote(testing::realEnginePath()) +
     " a -t7z -bd -y -mhc=off -ms=off a.7z src >/dev/null");
  std::string bytes = readFile(dir / "a.7z");
  uint64_t offset = 0, size = 0;
  // Both numbers are little-endian, so the loop starts at the highest byte: 05 01 00 ... gives
  // 0x0105, or 261. The cast keeps a byte from 0x80 up from being sign-extended over the bits
  // already read.
  for (int i = 7; i >= 0; --i) {
    offset = offset << 8 | static_cast<unsigned char>(bytes[12 + i]);
    size = size << 8 | static_cast<unsigned char>(bytes[20 + i]);
  }
  ASSERT_EQ(32 + offset + size, bytes.size());
  std::string packed = bytes.substr(32, offset);
  std::string header = bytes.substr(32 + offset);
  // Rewritten in place: the start header (with the new CRC) and the one byte.
  int fd = open((dir / "a.7z").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (size_t i = 0; i < header.size(); ++i) {
    // These sit at the edges of the variable-length number: 0x7F is the largest value in one byte,
    // 0x80 says one more byte follows and 0xFF says eight do.
    for (unsigned char value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      std::string changed = header;
      changed[i] = char(value);
      // Only the first 32 bytes are needed from the rebuilt archive; they carry the CRC of the
      // changed header.
      std::string start = sevenZipAround(changed, packed).substr(0, 32);
      ASSERT_EQ(pwrite(fd, start.data(), start.size(), 0), 32);
      ASSERT_EQ(pwrite(fd, &changed[i], 1, off_t(32 + offset + i)), 1);
      std::optional<Listing> listing = readSevenZipHeaders(Context::background(), dir / "a.7z");
      // Put back before the result is looked at, because the `continue` below would otherwise
      // leave the damage in place for the next round.
      ASSERT_EQ(pwrite(fd, &header[i], 1, off_t(32 + offset + i)), 1);
      if (!listing) continue;
      // `count` covers the entries beyond the row cap too, so it may exceed the rows but not fall
      // short of them.
      EXPECT_LE(int64_t(listing->rows.size()), listing->count);
      uint64_t sum = 0;
      for (const Entry& e : listing->rows) sum += e.size;
      EXPECT_EQ(sum, listing->total) << "byte " << i;
    }
  }
  close(fd);
}

// The archive is a good one, so only the ended context can be the reason for the first refusal. A
// missing file gives nothing in the same way, with no error of its own.
TEST(SevenZipHeadersHostile, EndedContextGivesNothing) {
  Scratch dir;
  writeFile(dir / "a.7z", sevenZipAround(plainHeader(), "hello"));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  EXPECT_FALSE(readSevenZipHeaders(ctx, dir / "a.7z").has_value());
  EXPECT_FALSE(readSevenZipHeaders(Context::background(), dir / "missing.7z").has_value());
}

}  // namespace
}  // namespace tovrix
