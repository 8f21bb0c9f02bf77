/*
 * Runs readZipDirectory and checkZipLayout over archives packed by Info-ZIP and the engine, over
 * generated ones, and over copies with a single field overwritten. Reading comes first, because
 * the layout check works on the directory that reading returns. Most cases hold the archive in a
 * string behind MemoryBytes; the spanned sets go through readCheckedZip, since their disks must be
 * found as files beside the last one. Refusals are compared by message text, so that damage and
 * overlap stay distinct. Files and shell commands live in a Scratch folder for each test.
 */
#include "archive/zipdir.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace tovrix {
namespace {

using testing::overlappingZip;
using testing::quote;
using testing::rawZip;
using testing::RawZipEntry;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

// Written out here and not taken from base/messages.h, so a change to the wording there fails
// these tests.
constexpr const char* kOverlapping =
    "压缩包的条目数据相互重叠或超出文件大小，可能是恶意构造的压缩包，已停止解压";
constexpr const char* kDamaged = "分卷不完整或压缩包已损坏";

// The constant of this name in zipdir.cc sits in an unnamed namespace and cannot be reached from
// here.
constexpr size_t kCentralSize = 46;

// Overwrites four bytes in place, low byte first as ZIP stores its numbers. The caller must keep
// `at` + 4 within the string, as nothing checks it.
void setU32(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = char((value >> (8 * i)) & 0xff);
}

// Where the first and the last central record start.
size_t firstRecord(const std::string& bytes) { return bytes.find("PK\x01\x02"); }
// Both searches trust that no entry's data holds the same four bytes, and give npos when there is
// no central record.
size_t lastRecord(const std::string& bytes) { return bytes.rfind("PK\x01\x02"); }

// A small archive made by each real packer passes, and its records are read.
TEST(ZipLayout, ArchivesOfRealPackersPass) {
  Scratch box;
  testing::makeFiles(box, {"tree/", "tree/a.txt", "tree/sub/", "tree/sub/b.txt"});
  writeFile(box / "tree/big.bin", testing::sampleBytes(300000));
  static const struct {
    const char* name;
    const char* command;  // run in the scratch folder, writes out.zip
    size_t entries;
  } cases[] = {
      {"Info-ZIP", "zip -qr out.zip tree", 5},
      {"Info-ZIP to a pipe (data descriptors)", "zip -qr - tree > out.zip", 5},
      {"Info-ZIP with ZIP64 records", "zip -qr -fz out.zip tree", 5},
      {"the engine", "%ENGINE% a -tzip out.zip tree >/dev/null", 5},
      {"the engine, AES", "%ENGINE% a -tzip -psecret -mem=AES256 out.zip tree >/dev/null", 5},
      {"an empty archive",
       "printf 'PK\\005\\006\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0' > out.zip", 0},
  };
  for (const auto& c : cases) {
    // The engine's path is known only at run time, so the table holds a placeholder of 8
    // characters that is replaced here.
    std::string command = c.command;
    size_t at = command.find("%ENGINE%");
    if (at != std::string::npos) command.replace(at, 8, quote(testing::realEnginePath()));
    // The old out.zip goes first: zip adds to an archive that exists, and entries of the case
    // before would spoil the count.
    sh("cd " + quote(box.path()) + " && rm -f out.zip && " + command);
    std::string bytes = readFile(box / "out.zip");
    // MemoryBytes keeps only a view, so `bytes` must outlive `source`.
    MemoryBytes source(bytes);
    Result<ZipDirectory> directory = readZipDirectory(source);
    ASSERT_TRUE(directory.ok()) << c.name << ": " << directory.error().text();
    EXPECT_EQ(directory->entries.size(), c.entries) << c.name;
    EXPECT_EQ(directory->prefix, 0u) << c.name;
    EXPECT_FALSE(directory->spanned) << c.name;
    EXPECT_TRUE(checkZipLayout(source, *directory).ok()) << c.name;
  }
}

TEST(ZipLayout, RecordsCarryWhatTheFieldsSay) {
  Scratch box;
  writeFile(box / "big.bin", testing::sampleBytes(300000));
  sh("cd " + quote(box.path()) + " && " + quote(testing::realEnginePath()) +
     " a -tzip -psecret -mem=AES256 aes.zip big.bin >/dev/null");
  std::string bytes = readFile(box / "aes.zip");
  MemoryBytes source(bytes);
  Result<ZipDirectory> directory = readZipDirectory(source);
  ASSERT_TRUE(directory.ok());
  ASSERT_EQ(directory->entries.size(), 1u);
  const ZipRecord& aes = directory->entries[0];
  EXPECT_EQ(aes.name, "big.bin");
  EXPECT_TRUE(aes.aes);
  EXPECT_TRUE(aes.encrypted());
  // The record's own method field says 99 for AES; readExtraFields replaces it with the method
  // stored inside the AES field.
  EXPECT_EQ(aes.method, kZipDeflated);
  EXPECT_EQ(aes.size, 300000u);

  std::string unicode =
      rawZip({RawZipEntry("\xb2\xe2.txt", "x", false, "测.txt"), RawZipEntry("ü.txt", "y", true)});
  MemoryBytes unicode_source(unicode);
  // This assignment replaces the entries that `aes` refers to, so its checks must all come before
  // it.
  directory = readZipDirectory(unicode_source);
  ASSERT_TRUE(directory.ok());
  ASSERT_EQ(directory->entries.size(), 2u);
  // The name is taken from the field only when the field's CRC-32 matches the stored name bytes,
  // so this also shows that the two belong together.
  EXPECT_EQ(directory->entries[0].unicode_name, "测.txt");
  EXPECT_FALSE(directory->entries[0].utf8());
  EXPECT_EQ(directory->entries[1].unicode_name, "");
  EXPECT_TRUE(directory->entries[1].utf8());
  EXPECT_EQ(directory->entries[1].size, 1u);
}

// A stub in front of the archive, with the offsets left as they were or
// moved by Info-ZIP's -A, as self-extractors are made.
TEST(ZipLayout, SelfExtractorStubIsThePrefix) {
  Scratch box;
  testing::makeFiles(box, {"a.txt", "b.txt"});
  sh("cd " + quote(box.path()) + " && zip -q plain.zip a.txt b.txt && head -c 5000 /dev/urandom > stub" +
     " && cat stub plain.zip > moved.zip && cp moved.zip adjusted.zip && zip -qA adjusted.zip");
  // The prefix is where the directory really starts less where the end record places it. Untouched
  // offsets are 5000 too small, which gives 5000; after -A they already count the stub, which
  // gives 0. The layout check then sees the stub as a gap before the first entry, which it allows.
  static const struct {
    const char* file;
    uint64_t prefix;
  } cases[] = {{"moved.zip", 5000}, {"adjusted.zip", 0}};
  for (const auto& c : cases) {
    std::string bytes = readFile(box / c.file);
    MemoryBytes source(bytes);
    Result<ZipDirectory> directory = readZipDirectory(source);
    ASSERT_TRUE(directory.ok()) << c.file;
    EXPECT_EQ(directory->prefix, c.prefix) << c.file;
    EXPECT_TRUE(checkZipLayout(source, *directory).ok()) << c.file;
  }
}

// The bombs decode: libzip, which does not look at the layout, inflates the
// first entry of the quoted one to all the text of the ones after it.
TEST(ZipLayout, TheOverlappingFixturesReallyExpand) {
  Scratch box;
  writeFile(box / "bomb.zip", overlappingZip(5, 100000, true));
  int error = 0;
  zip_t* zip = zip_open((box / "bomb.zip").c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip_get_num_entries(zip, 0), 5);
  uint64_t total = 0;
  for (zip_uint64_t i = 0; i < 5; ++i) {
    zip_file_t* f = zip_fopen_index(zip, i, 0);
    ASSERT_NE(f, nullptr) << i;
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) total += uint64_t(n);
    // zip_fread gives 0 at the end of the data and -1 on an error, so the loop alone would not
    // tell a full read from a failed one.
    EXPECT_EQ(n, 0) << i << ": " << zip_file_strerror(f);  // the CRC-32 held
    zip_fclose(f);
  }
  zip_discard(zip);
  EXPECT_GT(total, 5u * 100000u);
  EXPECT_LT(readFile(box / "bomb.zip").size(), 2000u);
}

TEST(ZipLayout, RefusedLayouts) {
  const std::string ordinary = rawZip({RawZipEntry("a.txt", "hello"), RawZipEntry("b.txt", "world!")});
  static const struct {
    const char* name;
    std::function<std::string()> bytes;
    const char* text;
  } cases[] = {
      {"entries quoting the next local header", [] { return overlappingZip(4, 50000, true); }, kOverlapping},
      {"every record pointing at one local header", [] { return overlappingZip(4, 50000, false); },
       kOverlapping},
      {"compressed sizes adding up to more than the file", [] { return overlappingZip(40, 50000, false); },
       kOverlapping},
      {"a compressed size past the end of the file",
       [&] {
         std::string b = ordinary;
         // Offset 20 of a central record is the compressed size. This one exceeds the whole file,
         // so the running sum refuses it before any local header is read.
         setU32(b, lastRecord(ordinary) + 20, 1000000);
         return b;
       },
       kOverlapping},
      {"data reaching into the next entry",
       [&] {
         std::string b = ordinary;
         // One more than the 5 bytes of "hello", so the first span ends one byte inside the second
         // entry's local header.
         setU32(b, firstRecord(ordinary) + 20, 6);
         return b;
       },
       kOverlapping},
      {"a last entry reaching into the central directory",
       [&] {
         std::string b = ordinary;
         // One more than the 6 bytes of "world!". No entry follows, so the start of the central
         // directory is the limit that is crossed.
         setU32(b, lastRecord(ordinary) + 20, 7);
         return b;
       },
       kOverlapping},
      {"an offset past the central directory",
       [&] {
         std::string b = ordinary;
         // Offset 42 is the local header's offset. It is compared with the directory's start
         // before anything is read there, hence overlap and not damage.
         setU32(b, lastRecord(ordinary) + 42, uint32_t(ordinary.size()));
         return b;
       },
       kOverlapping},
      {"an offset where no local header is",
       [&] {
         std::string b = ordinary;
         // Offset 3 is within bounds and still sorts first, so the check gets as far as the
         // missing signature.
         setU32(b, firstRecord(ordinary) + 42, 3);
         return b;
       },
       kDamaged},
      {"no end record", [] { return std::string("just text, not an archive"); }, kDamaged},
      {"a count the directory does not hold",
       [&] {
         std::string b = ordinary;
         // The end record is the last 22 bytes, so this is its offset 10, the low byte of the
         // total count: 3 against the 2 records found.
         b[b.size() - 12] = 3;
         return b;
       },
       kDamaged},
      {"a directory size its records do not fill",
       [&] {
         std::string b = ordinary;
         // Offset 12 of the end record, the directory size. Records with 5-byte names and no extra
         // fields take 51 bytes each, so 56 makes reading start 5 bytes before the last record,
         // where no signature is.
         setU32(b, b.size() - 10, uint32_t(kCentralSize + 10));
         return b;
       },
       kDamaged},
  };
  // The unedited archive must pass, or the refusals below would not show that the edited field
  // caused them.
  ASSERT_TRUE(checkZipBytes(ordinary).ok());
  for (const auto& c : cases) {
    Status s = checkZipBytes(c.bytes());
    EXPECT_EQ(s.text(), c.text) << c.name;
  }
}

// A set spanned over disks by zip -s: each record's offset counts from its
// own disk, so the set passes when its disks are read one after another; two
// entries on one span of one disk still overlap, and a missing disk is named.
TEST(ZipLayout, SpannedSetsAreCheckedDiskByDisk) {
  Scratch box;
  sh("mkdir " + quote(box / "src") + " && cd " + quote(box / "src") +
     " && head -c 150000 /dev/urandom > r1.bin && head -c 120000 /dev/urandom > r2.bin && echo hi > t.txt" +
     " && zip -q -s 100k ../set.zip r1.bin r2.bin t.txt && zip -q -s 100k ../SET.ZIP r1.bin r2.bin t.txt" +
     " && mv ../SET.z01 ../SET.Z01 && mv ../SET.z02 ../SET.Z02");
  // About 270,000 random bytes do not shrink, so at 100k a disk they need three: z01, z02 and the
  // zip itself, which is disk 2 counted from 0.
  ASSERT_TRUE(testing::exists(box / "set.z02"));
  for (const char* name : {"set.zip", "SET.ZIP"}) {
    Result<std::optional<ZipDirectory>> checked = readCheckedZip(box / name);
    ASSERT_TRUE(checked.ok()) << name << ": " << checked.error().text();
    // readCheckedZip also succeeds, with nothing inside, when it cannot read the directory, so
    // ok() alone proves too little.
    ASSERT_TRUE(checked->has_value()) << name;
    EXPECT_TRUE((*checked)->spanned) << name;
    EXPECT_EQ((*checked)->last_disk, 2u) << name;
  }

  // The third record made to point at the second's header.
  std::string last = readFile(box / "set.zip");
  // The 4 steps over the signature just found, which would otherwise match again.
  size_t second = last.find("PK\x01\x02", firstRecord(last) + 4);
  size_t third = last.find("PK\x01\x02", second + 4);
  ASSERT_NE(third, std::string::npos);
  // Disk and offset are copied together, because an offset means nothing without the disk it
  // counts from. Both records then start at the same byte, and whichever is placed second starts
  // before the end of the first.
  last.replace(third + 34, 2, last.substr(second + 34, 2));  // disk number
  last.replace(third + 42, 4, last.substr(second + 42, 4));  // offset
  writeFile(box / "set.zip", last);
  Result<std::optional<ZipDirectory>> overlapping = readCheckedZip(box / "set.zip");
  ASSERT_FALSE(overlapping.ok());
  EXPECT_EQ(overlapping.error().text(), kOverlapping);

  // The upper-case set shows that the disk's name follows the case of ".ZIP", and that the message
  // gives the name without its folder.
  sh("rm " + quote(box / "SET.Z01"));
  Result<std::optional<ZipDirectory>> missing = readCheckedZip(box / "SET.ZIP");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "缺少分卷 SET.Z01");
}

}  // namespace
}  // namespace tovrix
