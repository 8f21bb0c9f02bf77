/*
 * Builds ZIP archives with libzip's writer, the zip tool or the 7-Zip engine, damages some of them
 * byte by byte, and checks what linkedZIP reports and leaves on disk. Called with an empty output
 * path, linkedZIP verifies the archive and fills a Listing; called with a folder, it also extracts
 * there. The tests share one fixture that owns the archive path and the output folder. A loop over
 * cases calls reset() before it writes an archive, because writeZip refuses a path that already
 * exists. Damage is applied between writing and reading, at offsets that count on the first
 * entry's local header starting at byte 0.
 */
#include "archive/zip_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sys/file.h"
#include "test_support.h"
#include "base/paths.h"

namespace tovrix {
namespace {

using testing::exists;
using testing::listNames;
using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

// These sentences are compared as whole strings with the text linkedZIP returns, so a change of
// wording there has to be repeated here.
constexpr const char* kCannotVerify = "此格式包含无法安全验证的链接，已停止解压";
constexpr const char* kUnsafePath = "压缩包包含不安全路径";
constexpr const char* kEncrypted = "暂不支持包含链接的加密 ZIP";
constexpr const char* kBadLink = "压缩包包含越界、循环或失效链接，已停止解压";
constexpr const char* kSpecialFile = "压缩包包含不支持的特殊文件";
// Unlike the refusals around it, this one is expected for an archive that holds no symbolic link
// at all.
constexpr const char* kLinkText = "压缩包包含链接，需要检查链接目标";
constexpr const char* kOverlapping = "压缩包的条目数据相互重叠或超出文件大小，可能是恶意构造的压缩包，已停止解压";

// One entry for libzip's writer.
struct Member {
  std::string name;
  std::string data;
  uint32_t mode = S_IFREG | 0644;  // Unix mode, type bits included
  // When false the data is stored as it is, so a test can flip a chosen byte of the content in the
  // finished archive.
  bool deflate = false;
  bool encrypt = false;
  bool dos = false;  // DOS attributes (dos_attributes) in place of a Unix mode
  uint32_t dos_attributes = 0;
};

// `permission` may carry bits above 0777 as well, such as the setuid bit in 04777, since it is
// simply combined with the file type.
Member file(std::string name, std::string data, uint32_t permission = 0644) {
  return Member{std::move(name), std::move(data), S_IFREG | permission};
}
// A ZIP keeps a symbolic link as an entry whose data is the target text; only the type bits of the
// mode tell it from a regular file.
Member link(std::string name, std::string target) {
  return Member{std::move(name), std::move(target), S_IFLNK | 0777};
}
// The caller supplies the trailing slash, since libzip stores the name as it is given.
Member folder(std::string name) { return Member{std::move(name), "", S_IFDIR | 0755}; }

// Writes `members` in order with libzip, which stores names as given.
void writeZip(const std::string& path, const std::vector<Member>& members) {
  int error = 0;
  // ZIP_EXCL makes this fail when the archive already exists, so a second archive in one test
  // needs reset() first.
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  ASSERT_NE(zip, nullptr) << "zip_open " << error;
  for (const Member& m : members) {
    // The final 0 leaves the buffer with the caller and libzip makes no copy, so `members` must
    // stay alive until zip_close() has read it. Looping by value would leave the source pointing
    // at a dead string.
    zip_source_t* source = zip_source_buffer(zip, m.data.data(), m.data.size(), 0);
    ASSERT_NE(source, nullptr);
    // Without the overwrite flag libzip refuses a name that is already in the archive, so
    // duplicates have to be patched in afterwards.
    zip_int64_t index = zip_file_add(zip, m.name.c_str(), source, ZIP_FL_ENC_GUESS);
    ASSERT_GE(index, 0) << m.name << ": " << zip_strerror(zip);
    auto i = zip_uint64_t(index);
    ASSERT_EQ(zip_set_file_compression(zip, i, m.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0), 0);
    if (m.dos) {
      ASSERT_EQ(zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_DOS, m.dos_attributes), 0);
    } else {
      // The upper 16 bits of the external attributes hold the Unix mode: a link's 0120777 is
      // 0xA1FF and is stored as 0xA1FF0000.
      ASSERT_EQ(zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, m.mode << 16), 0);
    }
    if (m.encrypt) {
      ASSERT_EQ(zip_file_set_encryption(zip, i, ZIP_EM_TRAD_PKWARE, "secret"), 0);
    }
  }
  // The entries are compressed and written here, not in the loop, so errors in the data or the
  // encryption can surface this late.
  ASSERT_EQ(zip_close(zip), 0) << zip_strerror(zip);
}

// Replaces every `from` in the file by `to` (same length); returns the count.
int patch(const std::string& path, const std::string& from, const std::string& to) {
  std::string bytes = readFile(path);
  int replaced = 0;
  // The search resumes behind the replacement, so text just written is not matched again. Equal
  // lengths matter because the offsets and name lengths recorded in the ZIP stay as they were.
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
    ++replaced;
  }
  std::string tmp = path + ".new";
  writeFile(tmp, bytes);
  // The rename also uses up the \".new\" name, which expectNothingOutside() would otherwise report
  // as a stray file.
  rename(tmp.c_str(), path.c_str());
  return replaced;
}

// Flips one byte at `offset` of the file.
void flipByte(const std::string& path, size_t offset) {
  std::string bytes = readFile(path);
  ASSERT_LT(offset, bytes.size());
  // XOR with a non-zero constant is certain to change the byte, and a second flip at the same
  // offset would restore it.
  bytes[offset] = char(bytes[offset] ^ 0x55);
  std::string tmp = path + ".new";
  writeFile(tmp, bytes);
  rename(tmp.c_str(), path.c_str());
}

// Sets the little-endian 32-bit field at `offset` of the file.
void setU32(const std::string& path, size_t offset, uint32_t value) {
  std::string bytes = readFile(path);
  ASSERT_LE(offset + 4, bytes.size());
  // Lowest byte first: 3145727 (0x2FFFFF) is written as FF FF 2F 00.
  for (int i = 0; i < 4; ++i) bytes[offset + size_t(i)] = char((value >> (8 * i)) & 0xff);
  std::string tmp = path + ".new";
  writeFile(tmp, bytes);
  rename(tmp.c_str(), path.c_str());
}

// Returns an empty string when the path is missing or is not a link. readlink() adds no
// terminating NUL, so the length comes from its result.
std::string readLink(const std::string& path) {
  char buf[8192];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// Uses lstat(), so a link reports its own bits and not its target's. The mask 07777 keeps setuid,
// setgid and sticky visible, and a failed lstat() gives 0.
unsigned permissionOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

// The archive lives in the Scratch folder and the output folder two levels
// below it, in "box/out": whatever a test does, the Scratch folder and "box"
// must hold nothing else afterwards, so no step reached outside the output.
class LinkedZip : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { expectNothingOutside("at the end"); }

  // A fresh archive path and an empty output folder.
  void reset() {
    ::unlink(archive.c_str());
    // On SetUp's call there is no box yet, so removeTree() has to count a missing folder as
    // success.
    ASSERT_TRUE(removeTree(box).ok());
    // mkdir() fails on an existing folder, so this also proves that the previous case's output is
    // gone. The parent has to come before `out`.
    ASSERT_EQ(::mkdir(box.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  }

  void expectNothingOutside(const std::string& what) {
    std::vector<std::string> top = listNames(scratch.path());
    // Erasing a name that is not listed does nothing, so a test may have deleted the archive.
    std::erase(top, "a.zip");
    EXPECT_EQ(top, std::vector<std::string>{"box"}) << what;
    EXPECT_EQ(listNames(box), std::vector<std::string>{"out"}) << what;
  }

  Status verify() {
    Listing listing;
    return verify(&listing);
  }
  Status verify(Listing* listing) {
    // The empty output path selects verification alone. The listing belongs to the caller and can
    // be inspected after a failure too.
    return linkedZIP(Context::background(), archive, "", nullptr, listing);
  }
  // For tests that only need the status; the listing is dropped on return.
  Status extract(const PercentFn& progress = nullptr) {
    Listing listing;
    return extractInto(&listing, progress);
  }
  Status extractInto(Listing* listing, const PercentFn& progress = nullptr) {
    return linkedZIP(Context::background(), archive, out, progress, listing);
  }

  // Must stay the first member: the paths below are initialised from it in order of declaration,
  // and `out` from `box` in turn.
  Scratch scratch;
  std::string archive = scratch / "a.zip";
  std::string box = scratch / "box";
  std::string out = box + "/out";
};

// Sets the uncompressed size in the local header of every entry that has a
// data descriptor, as Info-ZIP does when it writes to a pipe.
void fillLocalSizes(const std::string& path, const std::map<std::string, uint32_t>& sizes) {
  std::string bytes = readFile(path);
  // Reads a little-endian 16-bit field. The cast to uint8_t keeps a byte above 0x7F from being
  // sign-extended.
  auto u16 = [&](size_t at) { return size_t(uint8_t(bytes[at])) | size_t(uint8_t(bytes[at + 1])) << 8; };
  int filled = 0;
  for (size_t at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x03\x04", at + 4)) {
    // Bit 3 of the flags at offset 6 says that sizes and CRC follow the data in a descriptor;
    // other headers are left alone.
    if ((u16(at + 6) & 0x08) == 0) continue;
    // The name length is at offset 26 and the name starts at 30, right behind the fixed part of
    // the header.
    auto size = sizes.find(bytes.substr(at + 30, u16(at + 26)));
    if (size == sizes.end()) continue;
    for (size_t i = 0; i < 4; ++i) bytes[at + 22 + i] = char((size->second >> (8 * i)) & 0xff);
    ++filled;
  }
  // Catches a name that was not found, or a header without the descriptor flag, which would make
  // the case test an unpatched archive.
  ASSERT_EQ(filled, int(sizes.size()));
  writeFile(path, bytes);
}

TEST_F(LinkedZip, SiblingLinkVerifiesThenExtractsAndOpens) {
  std::string engine = quote(testing::realEnginePath());
  static const struct {
    const char* name;
    std::string command;  // run in the source folder; $A is the archive
    bool local_sizes;
  } cases[] = {
      {"Info-ZIP", "zip -qry \"$A\" docs", false},
      {"7-Zip", engine + " a -tzip -snl \"$A\" docs >/dev/null", false},
      {"7-Zip to a pipe, with data descriptors", engine + " a -tzip -snl -so x.zip docs 2>/dev/null | cat >\"$A\"", false},
      {"data descriptors with sizes in the local headers",
       engine + " a -tzip -snl -so x.zip docs 2>/dev/null | cat >\"$A\"", true},
  };
  std::string src = scratch / "src";
  writeFile(src + "/docs/current/readme.txt", "read me\n");
  // The target is relative to the link's own folder, docs, and not to the folder the command runs
  // in.
  sh("ln -s current/readme.txt " + quote(src + "/docs/latest"));
  for (const auto& c : cases) {
    reset();
    sh("cd " + quote(src) + " && A=" + quote(archive) + " && " + c.command);
    // \"read me\\n\" is 8 bytes and the link's data, \"current/readme.txt\", is 18.
    if (c.local_sizes) fillLocalSizes(archive, {{"docs/current/readme.txt", 8}, {"docs/latest", 18}});

    Listing listing;
    Status verified = verify(&listing);
    ASSERT_TRUE(verified.ok()) << c.name << ": " << verified.text();
    std::vector<std::string> names;
    for (const Entry& e : listing.rows) names.push_back(e.name);
    // Sorted so that the comparison does not depend on the order in which each tool stores its
    // entries.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"docs/", "docs/current/", "docs/current/readme.txt", "docs/latest"}))
        << c.name;
    EXPECT_EQ(listing.count, 4) << c.name;
    EXPECT_EQ(listing.total, uint64_t(8 + 18)) << c.name << ": the file and the link's target text";
    EXPECT_TRUE(listNames(out).empty()) << c.name << ": verification writes nothing";

    Status extracted = extract();
    ASSERT_TRUE(extracted.ok()) << c.name << ": " << extracted.text();
    EXPECT_EQ(readLink(out + "/docs/latest"), "current/readme.txt") << c.name;
    // readFile() goes through the link, so this shows that it resolves as well as that its text is
    // right.
    EXPECT_EQ(readFile(out + "/docs/latest"), "read me\n") << c.name;
    EXPECT_EQ(permissionOf(out + "/docs/current"), 0755u) << c.name;
  }
  // src lies in the Scratch folder beside box, and TearDown would report it as a stray.
  ASSERT_TRUE(removeTree(src).ok());
}

// Links that pass the lexical rules but do not resolve inside the output
// once they exist: the regular entries are written first, then the
// extraction fails. Verification cannot see these and succeeds.
TEST_F(LinkedZip, LinksThatDoNotResolveFailAfterRegularEntries) {
  // Worked case: with a -> \".\" and b -> \"a/..\", the text of b's target steps down and up again
  // and stays inside. On disk a is the output folder itself, so a/.. is box, one level outside. In
  // the chain that stays inside, d/c leads to b, then through a twice back to out/keep.txt.
  static const struct {
    const char* name;
    std::vector<Member> links;
    bool resolves;
  } cases[] = {
      {"missing target", {link("dangling", "nowhere.txt")}, false},
      {"pair pointing at each other", {link("ping", "pong"), link("pong", "ping")}, false},
      {"self loop one folder deep", {link("d/self", "self")}, false},
      {"climbs out through a link to the root", {link("a", "."), link("b", "a/..")}, false},
      {"climbs out through a sibling link", {link("d/up", ".."), link("d/out", "up/..")}, false},
      {"climbs out through a chain", {link("a", "."), link("b", "a/a/a/.."), link("c", "b/keep.txt")}, false},
      {"chain that stays inside", {link("a", "."), link("b", "a/a/keep.txt"), link("d/c", "../b")}, true},
  };
  for (const auto& c : cases) {
    reset();
    std::vector<Member> members = {file("keep.txt", "kept")};
    // keep.txt goes in first, so each case has a regular entry whose survival can be checked.
    members.insert(members.end(), c.links.begin(), c.links.end());
    writeZip(archive, members);

    Listing listing;
    Status verified = verify(&listing);
    EXPECT_TRUE(verified.ok()) << c.name << ": " << verified.text();
    Status extracted = extract();
    if (c.resolves) {
      EXPECT_TRUE(extracted.ok()) << c.name << ": " << extracted.text();
    } else {
      ASSERT_FALSE(extracted.ok()) << c.name;
      EXPECT_EQ(extracted.text(), kBadLink) << c.name;
    }
    // Checked for failures too: what was written before the links failed is left in place.
    EXPECT_EQ(readFile(out + "/keep.txt"), "kept") << c.name;
    expectNothingOutside(c.name);
  }
}

// The lexical rules for a link target, seen in verification.
TEST_F(LinkedZip, TargetRules) {
  // The rule counts depth from the link's folder. For d/l, which starts at depth 1, \"../etc\"
  // goes to 0 and is allowed, \"../../etc\" would go to -1 and is refused, and \"../d/../x\" goes
  // 0, 1, 0 and is allowed.
  static const struct {
    const char* name;
    const char* link_name;
    // A std::string with an explicit length, because a C string would end at the NUL byte that one
    // case needs.
    std::string target;
    bool valid;
  } cases[] = {
      {"4,096 bytes", "l", std::string(4096, 'x'), true},
      {"4,097 bytes", "l", std::string(4097, 'x'), false},
      {"one folder up from one folder deep", "d/l", "../etc", true},
      {"two folders up from one folder deep", "d/l", "../../etc", false},
      {"up and back down", "d/l", "../d/../x", true},
      {"one folder up from the top", "l", "../x", false},
      {"absolute", "l", "/etc/passwd", false},
      {"drive colon", "l", "C:/Windows", !kWindowsNameRules},
      {"drive-relative colon", "l", "c:x", !kWindowsNameRules},
      {"backslash", "d/l", "..\\x", false},
      {"empty", "l", "", false},
      {"not UTF-8", "l", "\xff\xfe", false},
      {"NUL byte", "l", std::string("a\0b", 3), false},
      {"reserved device", "l", "sub/nul.txt", !kWindowsNameRules},
      {"the root itself", "d/l", "..", true},
      {"UTF-8 text", "l", "文档/说明.txt", true},
  };
  for (const auto& c : cases) {
    reset();
    writeZip(archive, {link(c.link_name, c.target)});
    Listing listing;
    Status s = verify(&listing);
    if (c.valid) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.text();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.text(), kBadLink) << c.name;
    }
    // Holds for refused targets as well, so the entry is counted before its target is judged.
    EXPECT_EQ(listing.count, 1) << c.name;
  }
}

TEST_F(LinkedZip, TargetLongerThanTheSystemAllowsFailsWithItsError) {
  // 4096 bytes is the longest target verification accepts, but Linux allows a link one byte less,
  // as its limit of 4096 includes the NUL. The failure therefore comes from creating the link, and
  // the message names the entry.
  writeZip(archive, {link("l", std::string(4096, 'x'))});
  Status s = extract();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "文件名过长：l");
}

TEST_F(LinkedZip, UnsafeStoredNamesAreRefused) {
  static const struct {
    const char* name;
    std::string stored;
    bool windows_only = false;  // ordinary elsewhere
  } cases[] = {
      {"backslash", "a\\b.txt"},
      {"absolute", "/abs"},
      {"parent element", ".."},
      {"climbing", "../x"},
      {"climbing and back", "a/../b"},
      {"dot element", "a/./b"},
      {"double separator", "a//b"},
      {"dot", "."},
      {"dot folder", "./"},
      {"root folder", "/"},
      {"not UTF-8", "caf\xe9.txt"},
      {"drive colon", "C:x", true},
      {"colon inside", "a/b:c", true},
      {"reserved device", "docs/CON.txt", true},
  };
  for (const auto& c : cases) {
    if (c.windows_only && !kWindowsNameRules) continue;
    reset();
    // The link comes first, so the count shows that the walk got past one entry and stopped at the
    // bad name.
    writeZip(archive, {link("l", "x"), file(c.stored, "data")});
    Listing listing;
    Status s = verify(&listing);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.text(), kUnsafePath) << c.name;
    EXPECT_EQ(listing.count, 1) << c.name << ": the unsafe entry is not counted";
    // Extraction has to give the same answer as verification.
    Status e = extract();
    EXPECT_EQ(e.text(), kUnsafePath) << c.name;
  }
}

TEST_F(LinkedZip, FoldersAndUtf8NamesAreAccepted) {
  writeZip(archive, {folder("a/b/"), file("a/b/c.txt", "c"), file("文档/说明.txt", "说明"), link("a/l", "b/c.txt")});
  Listing listing;
  ASSERT_TRUE(verify(&listing).ok());
  // Stops the test here if rows are missing, since the next lines index into the vector. Rows
  // follow the order of the archive.
  ASSERT_EQ(listing.rows.size(), 4u);
  EXPECT_EQ(listing.rows[0].name, "a/b/");
  EXPECT_EQ(listing.rows[2].name, "文档/说明.txt");
  Status s = extract();
  ASSERT_TRUE(s.ok()) << s.text();
  // No entry exists for the folder 文档, so the extractor has to create missing parents itself.
  EXPECT_EQ(readFile(out + "/文档/说明.txt"), "说明");
  EXPECT_EQ(readFile(out + "/a/l"), "c");
}

TEST_F(LinkedZip, RefusedArchives) {
  static const struct {
    const char* name;
    // The positional values after the mode are `deflate` and `encrypt`, so `false, true` means
    // stored and encrypted.
    std::vector<Member> members;
    const char* text;
  } cases[] = {
      {"encrypted plain file", {link("l", "x"), Member{"x", "secret data", S_IFREG | 0644, false, true}}, kEncrypted},
      {"encrypted link", {Member{"l", "x", S_IFLNK | 0777, false, true}}, kEncrypted},
      {"named pipe", {link("l", "x"), Member{"fifo", "", S_IFIFO | 0644}}, kSpecialFile},
      {"character device", {link("l", "x"), Member{"tty", "", S_IFCHR | 0644}}, kSpecialFile},
      {"block device", {link("l", "x"), Member{"disk", "", S_IFBLK | 0644}}, kSpecialFile},
      {"socket", {link("l", "x"), Member{"sock", "", S_IFSOCK | 0644}}, kSpecialFile},
      {"first offence decides", {Member{"x", "a", S_IFREG | 0644, false, true}, file("/abs", "b")}, kEncrypted},
  };
  for (const auto& c : cases) {
    reset();
    // The last case has no link at all, yet reports encryption: a refused entry ends the walk
    // before the absence of links can matter.
    writeZip(archive, c.members);
    Listing listing;
    Status s = verify(&listing);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.text(), c.text) << c.name;
    Status e = extract();
    EXPECT_EQ(e.text(), c.text) << c.name;
  }
}

TEST_F(LinkedZip, WithoutSymbolicLinksGivesTheLinkError) {
  writeZip(archive, {file("a.txt", "a"), folder("d/")});
  Listing listing;
  Status s = verify(&listing);
  ASSERT_FALSE(s.ok());
  // The kind of error is checked besides its text, so a caller can tell this outcome from a
  // refusal without comparing sentences.
  EXPECT_TRUE(s.error().isLink());
  EXPECT_EQ(s.text(), kLinkText);
  // Both entries were walked before the verdict, as a link could have been the last one.
  EXPECT_EQ(listing.count, 2);
}

TEST_F(LinkedZip, WhatTheReaderCannotOpen) {
  static const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not a ZIP", "just some text, no archive here"},
      {"empty file", ""},
      {"a ZIP signature without a directory", "PK\x03\x04 and then nothing"},
  };
  for (const auto& c : cases) {
    reset();
    // Written directly, since libzip's writer could not produce such files.
    writeFile(archive, c.bytes);
    Listing listing;
    EXPECT_EQ(verify(&listing).text(), kCannotVerify) << c.name;
    EXPECT_EQ(extract().text(), kCannotVerify) << c.name;
  }
  ::unlink(archive.c_str());
  // The archive was just deleted, and a path that does not exist gives the same sentence as
  // unreadable content.
  Listing listing;
  EXPECT_EQ(verify(&listing).text(), kCannotVerify) << "missing archive";
}

TEST_F(LinkedZip, MissingOutputFolderFailsWithTheSystemError) {
  writeZip(archive, {link("l", "x")});
  Listing listing;
  // Calls linkedZIP directly because the helpers pass `out`, which exists. TearDown then also
  // proves that the missing folder was not created.
  Status s = linkedZIP(Context::background(), archive, box + "/missing", nullptr, &listing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "找不到文件或文件夹：" + box + "/missing");
}

TEST_F(LinkedZip, ProgressForThreeEntries) {
  writeZip(archive, {file("a.txt", "a"), link("l", "a.txt"), file("b.txt", "b")});
  std::vector<int> seen;
  Status s = extract([&](int p) { seen.push_back(p); });
  ASSERT_TRUE(s.ok()) << s.text();
  // One call for each entry, links included, and the last reports 99 rather than 100.
  EXPECT_EQ(seen, (std::vector<int>{33, 66, 99}));
}

TEST_F(LinkedZip, ListingKeepsTheFirst3000RowsAndCountsAll) {
  std::vector<Member> members;
  members.push_back(link("l", "f0"));
  // Sizes cycle through 0 to 6, so a row paired with the wrong entry's size is likely to show.
  for (int i = 0; i < 4999; ++i) members.push_back(file("f" + std::to_string(i), std::string(size_t(i % 7), 'x')));
  writeZip(archive, members);
  // Starts at 2 for the link's data, the text \"f0\". The files add 714 full cycles of 21 bytes
  // and one empty file, 14994, so 14996 is expected although only 3000 rows are kept.
  uint64_t total = 2;
  for (int i = 0; i < 4999; ++i) total += uint64_t(i % 7);
  Listing listing;
  Status s = verify(&listing);
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(listing.count, 5000);
  ASSERT_EQ(listing.rows.size(), 3000u);
  EXPECT_EQ(listing.rows[0].name, "l");
  // The link takes row 0, which shifts the files by one: row 2999 is f2998, with 2998 % 7 = 2
  // bytes.
  EXPECT_EQ(listing.rows[2999].name, "f2998");
  EXPECT_EQ(listing.rows[2999].size, uint64_t(2998 % 7));
  EXPECT_FALSE(listing.rows[1].locked);
  EXPECT_EQ(listing.total, total);
}

// Offsets in the local header that libzip writes at the start of the file
// (no data descriptor) and in the central directory record.
constexpr size_t kLocalCrc = 14;
// Length of the fixed part; the entry's name follows at once, so this is also the offset of the
// name's first byte.
constexpr size_t kLocalHeader = 30;
constexpr size_t kLocalUncompressed = 22;
constexpr size_t kLocalNameLength = 26;
constexpr size_t kCentralCrc = 16;
constexpr size_t kCentralUncompressed = 24;

// Finds the first record, which belongs to the first entry. Entry data holding the same four bytes
// would be matched sooner, and npos comes back when there is none.
size_t centralRecord(const std::string& path) {
  return readFile(path).find(std::string("PK\x01\x02", 4));
}

// Where the data of the first entry starts.
size_t firstData(const std::string& path) {
  std::string bytes = readFile(path);
  auto u16 = [&](size_t at) { return size_t(uint8_t(bytes[at])) | size_t(uint8_t(bytes[at + 1])) << 8; };
  // Adds the lengths of the name and the extra field, both read from the local header. For f.txt
  // without an extra field that is 30 + 5 + 0 = 35.
  return kLocalHeader + u16(26) + u16(28);
}

TEST_F(LinkedZip, DamagedEntriesFailAsADamagedArchiveNamingTheEntry) {
  // A file whose data differs from its CRC-32 (a stored byte flipped).
  writeZip(archive, {file("f.txt", "hello world"), link("l", "f.txt")});
  // The entry is stored, so this turns \"hello world\" into \"hel9o world\" while both recorded
  // CRCs keep describing the old text.
  flipByte(archive, firstData(archive) + 3);
  EXPECT_TRUE(verify().ok()) << "regular entries are not read when verifying";
  EXPECT_EQ(extract().text(), "分卷不完整或压缩包已损坏：f.txt");
  reset();

  // The CRC-32 itself changed in both headers.
  writeZip(archive, {file("f.txt", "hello world"), link("l", "f.txt")});
  // The first local header starts at byte 0, so its field offset is also the offset in the file.
  flipByte(archive, kLocalCrc);
  flipByte(archive, centralRecord(archive) + kCentralCrc);
  EXPECT_EQ(extract().text(), "分卷不完整或压缩包已损坏：f.txt");
  reset();

  // Broken deflate data.
  writeZip(archive, {Member{"f.txt", testing::sampleBytes(100000), S_IFREG | 0644, true}, link("l", "f.txt")});
  size_t data = firstData(archive);
  // Thirty damaged bytes, starting ten bytes into the compressed stream, leave the headers and
  // their sizes untouched.
  for (size_t at = data + 10; at < data + 40; ++at) flipByte(archive, at);
  Status s = extract();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "分卷不完整或压缩包已损坏：f.txt");
  reset();

  // Declared sizes (in both headers, so they agree) one byte short of the
  // data and one byte beyond it; the stream stops at the declared size.
  static const struct {
    const char* name;
    int delta;
  } sizes[] = {{"data longer than declared", -1}, {"data shorter than declared", +1}};
  for (const auto& c : sizes) {
    std::string data = testing::sampleBytes(3 << 20);
    writeZip(archive, {Member{"f.txt", data, S_IFREG | 0644, true}, link("l", "f.txt")});
    // Computed in 64 bits with a sign so that -1 works: 3145728 becomes 3145727 or 3145729.
    uint32_t declared = uint32_t(int64_t(data.size()) + c.delta);
    setU32(archive, kLocalUncompressed, declared);
    setU32(archive, centralRecord(archive) + kCentralUncompressed, declared);
    Status s = extract();
    EXPECT_EQ(s.text(), "分卷不完整或压缩包已损坏：f.txt") << c.name;
    // The partial file may remain after the failure, but it must not grow past the declared size.
    EXPECT_LE(readFile(out + "/f.txt").size(), declared) << c.name;
    reset();
  }

  // A link entry whose target fails its CRC-32 is a link that cannot be read.
  writeZip(archive, {link("l", "target.txt")});
  flipByte(archive, firstData(archive) + 2);
  // Verification fails here, though it passed for the damaged regular file above, because it does
  // read the targets of links.
  EXPECT_EQ(verify().text(), kBadLink);
}

// The local header tells one story, the central directory another. The
// central record decides the name and the checks; a local header can only
// move where the data is read from, and the checks then fail.
TEST_F(LinkedZip, LocalHeaderThatDisagrees) {
  static const struct {
    const char* name;
    bool central;  // patch the central record (else the local header)
    // Relative to the start of the chosen header, so both kinds of case can share one flipByte()
    // call.
    size_t offset;
    const char* text;  // empty: extracts f.txt intact
  } cases[] = {
      {"local CRC-32", false, kLocalCrc, ""},
      {"local uncompressed size", false, kLocalUncompressed, ""},
      {"local name", false, kLocalHeader, ""},
      // A longer name runs the entry into the next one's local header.
      {"local name length", false, kLocalNameLength, kOverlapping},
      {"central CRC-32", true, kCentralCrc, "分卷不完整或压缩包已损坏：f.txt"},
  };
  for (const auto& c : cases) {
    reset();
    writeZip(archive, {file("f.txt", "hello world"), link("l", "f.txt")});
    // The flip turns the local name length 5 into 0x50, or 80, so the data seems to start 75 bytes
    // later than it does. In the name case it turns f.txt into 3.txt, which must not appear in the
    // output.
    flipByte(archive, (c.central ? centralRecord(archive) : 0) + c.offset);
    Status s = extract();
    // Tests the first character: an empty expected text means that extraction must succeed.
    if (*c.text) {
      EXPECT_EQ(s.text(), c.text) << c.name;
    } else {
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.text();
      EXPECT_EQ(listNames(out), (std::vector<std::string>{"f.txt", "l"})) << c.name;
      EXPECT_EQ(readFile(out + "/l"), "hello world") << c.name;
    }
  }
}

// Regular entries are written while links do not exist yet, so a path that
// goes "through" a link lands in a real folder; the link then cannot be made.
TEST_F(LinkedZip, RegularEntryThroughAnEarlierLinkStaysInside) {
  // Worked case: d/x.txt creates a real folder d, and the link d, stored earlier but made later,
  // then finds its name taken. That is why the error names the link and not the file.
  static const struct {
    const char* name;
    std::vector<Member> members;
    const char* written;
    const char* text;
  } cases[] = {
      {"link to a sibling, then a file through it",
       {link("d", "sub"), folder("sub/"), file("d/x.txt", "x")},
       "d/x.txt",
       "已存在同名文件或文件夹：d"},
      {"link that climbs through another link, then a file through it",
       {link("a", "."), link("b", "a/.."), file("b/pwn.txt", "pwn")},
       "b/pwn.txt",
       "已存在同名文件或文件夹：b"},
      {"link to the parent, then a file through it",
       {link("d/up", ".."), file("d/up/up.txt", "up")},
       "d/up/up.txt",
       "已存在同名文件或文件夹：d/up"},
  };
  for (const auto& c : cases) {
    reset();
    writeZip(archive, c.members);
    Status s = extract();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.text(), c.text) << c.name;
    struct stat st;
    // lstat() does not follow a link in the last component, so a link to a file or folder cannot
    // pass for the real thing here or for the parent below.
    ASSERT_EQ(lstat((out + "/" + c.written).c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    // Cuts at the last slash: \"d/up/up.txt\" gives \"d/up\", the place where the link would have
    // gone.
    std::string parent = out + "/" + std::string(c.written).substr(0, std::string(c.written).rfind('/'));
    ASSERT_EQ(lstat(parent.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name << ": a real folder";
    expectNothingOutside(c.name);
  }
}

// Entries the engine compresses with methods libzip may lack: what it
// cannot decode is named in the user's sentence, never in libzip's English.
TEST_F(LinkedZip, MethodTheReaderCannotDecodeIsNamed) {
  std::string engine = quote(testing::realEnginePath());
  static const struct {
    const char* option;
    zip_int32_t method;
    const char* name;
  } cases[] = {
      {"-mm=LZMA", ZIP_CM_LZMA, "LZMA"},
      {"-mm=PPMd", ZIP_CM_PPMD, "PPMd"},
      {"-mm=BZip2", ZIP_CM_BZIP2, "BZip2"},
  };
  // A second Scratch keeps the source files out of the fixture's folder, where TearDown would
  // report them.
  Scratch source;
  std::string src = source.path();
  writeFile(src + "/docs/readme.txt", std::string(5000, 'r'));
  sh("ln -s readme.txt " + quote(src + "/docs/latest"));
  for (const auto& c : cases) {
    reset();
    sh("cd " + quote(src) + " && " + engine + " a -tzip -snl " + c.option + " " + quote(archive) +
       " docs >/dev/null");
    // Passes even where libzip cannot decode the method of readme.txt, as verification does not
    // read regular entries.
    ASSERT_TRUE(verify().ok()) << c.name;
    Status extracted = extract();
    // The 0 asks about decompression. Which branch runs depends on how the installed libzip was
    // built, so both are valid results.
    if (zip_compression_method_supported(c.method, 0)) {
      ASSERT_TRUE(extracted.ok()) << c.name << ": " << extracted.text();
      EXPECT_EQ(readFile(out + "/docs/readme.txt"), std::string(5000, 'r')) << c.name;
    } else {
      ASSERT_FALSE(extracted.ok()) << c.name;
      EXPECT_EQ(extracted.text(), std::string("压缩包使用了当前版本不支持的压缩方式（") + c.name + "）");
    }
  }
}

TEST_F(LinkedZip, DuplicateNameFailsTheExclusiveCreate) {
  writeZip(archive, {file("a.txt", "first"), file("b.txt", "second"), link("l", "a.txt")});
  // libzip's writer refuses duplicates, so the second name is changed afterwards. The count of 2
  // confirms that no other bytes matched.
  ASSERT_EQ(patch(archive, "b.txt", "a.txt"), 2);  // the local header and the central record
  Status s = extract();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "已存在同名文件或文件夹：a.txt");
  // The second entry must neither replace nor truncate the file that is already there.
  EXPECT_EQ(readFile(out + "/a.txt"), "first");
}

// A name that is already taken in the output when its entry comes.
TEST_F(LinkedZip, NameTakenByAnEarlierEntryFailsWithTheSystemError) {
  static const struct {
    const char* name;
    // \"a/\" and \"a\" are different names to libzip, so the writer accepts both; they collide
    // only on disk.
    std::vector<Member> members;
    const char* text;
  } cases[] = {
      {"file where a folder is", {folder("a/"), file("a", "x"), link("l", "a")}, "已存在同名文件或文件夹：a"},
      {"folder where a file is", {file("a", "x"), folder("a/"), link("l", "a")}, "路径中应为文件夹的位置是一个文件：a"},
      {"file inside a file", {file("a", "x"), file("a/b", "y"), link("l", "a")}, "路径中应为文件夹的位置是一个文件：a"},
  };
  for (const auto& c : cases) {
    reset();
    writeZip(archive, c.members);
    Status s = extract();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.text(), c.text) << c.name;
    expectNothingOutside(c.name);
  }
}

TEST_F(LinkedZip, Permissions) {
  static const struct {
    const char* name;
    Member member;
    // For Unix files the wanted values fit (mode & 0755) | 0600: 0444 gives 0644, 0 gives 0600 and
    // 04777 gives 0755. DOS entries carry no such bits and get 0644, or 0755 for a folder.
    unsigned want;
  } cases[] = {
      {"executable", file("run.sh", "#!/bin/sh\n", 0755), 0755},
      {"owner only", file("own", "o", 0700), 0700},
      {"read-only", file("ro", "r", 0444), 0644},
      {"no bits", file("none", "n", 0), 0600},
      {"group and other writable, setuid", file("wide", "w", 04777), 0755},
      {"DOS read-only", Member{"dosro", "d", 0, false, false, true, 0x01}, 0644},
      {"DOS plain", Member{"dos", "d", 0, false, false, true, 0x20}, 0644},
      {"DOS folder", Member{"dosdir", "", 0, false, false, true, 0x10}, 0755},
      {"folder without bits", Member{"closed/", "", S_IFDIR | 0}, 0755},
  };
  // Under this mask a file created with 0755 would end up as 0700, so the expected values show
  // that permissions are set explicitly and not left to creation.
  mode_t old = umask(077);
  // Without a link linkedZIP would return the link error instead of extracting.
  std::vector<Member> members = {link("l", "run.sh")};
  for (const auto& c : cases) members.push_back(c.member);
  writeZip(archive, members);
  Status s = extract();
  // Restored before the assertion, which returns on failure and would leave the mask in force for
  // the tests that follow in this process.
  umask(old);
  ASSERT_TRUE(s.ok()) << s.text();
  for (const auto& c : cases) {
    std::string name = c.member.name;
    // With a trailing slash lstat() would follow a link of that name instead of describing it.
    if (name.back() == '/') name.pop_back();
    EXPECT_EQ(permissionOf(out + "/" + name), c.want) << c.name;
  }
}

TEST_F(LinkedZip, LargeEntryStreamsIntact) {
  std::string big = testing::sampleBytes(5 << 20, 7);
  writeZip(archive, {Member{"big.bin", big, S_IFREG | 0644, true}, link("l", "big.bin")});
  Status s = extract();
  ASSERT_TRUE(s.ok()) << s.text();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 5 MiB strings on a mismatch.
  EXPECT_TRUE(readFile(out + "/l") == big);
}

TEST_F(LinkedZip, CancellationReturnsTheContextsError) {
  writeZip(archive, {file("a.txt", "a"), file("b.txt", "b"), link("l", "a.txt")});
  {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // Cancelled before the call, so not even the first entry may be written. That leaves `out`
    // empty, and the next block needs no reset().
    cancel();
    Listing listing;
    Status s = linkedZIP(ctx, archive, out, nullptr, &listing);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::kCancelled);
    EXPECT_TRUE(listNames(out).empty());
  }
  {
    // Cancelled once the first entry is written: the writing stops there.
    // Every entry was checked (and counted) before the first was written.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    Listing listing;
    // Progress is reported after an entry is written, so a.txt exists when cancel() runs, and
    // b.txt and the link must not follow.
    Status s = linkedZIP(ctx, archive, out, [&](int) { cancel(); }, &listing);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::kCancelled);
    EXPECT_EQ(listNames(out), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(listing.count, 3);
  }
}

}  // namespace
}  // namespace tovrix
