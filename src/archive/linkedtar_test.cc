/*
 * Builds small TAR files, many of them hostile, runs linkedTar on them and compares the error
 * sentences, file contents, modes and link counts with exact expectations. In the parameterised
 * cases a table of members becomes a Python script, the script writes the archive, and the
 * fixture's extract() runs linkedTar over it into a fresh folder. The last test works without the
 * fixture and covers foreign data, the byte limit and cancellation. The tests need a shell with
 * python3, tar and gzip.
 */
#include "archive/linkedtar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace tovrix {
namespace {

using testing::exists;
using testing::listNames;
using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

// The refusal tests compare whole sentences, so rewording a message breaks them. kFolderInTheWay
// ends in the member's name, so cases expecting it must have their conflict at "a".
constexpr const char* kUnsafePath = "压缩包包含不安全路径";
constexpr const char* kBadLink = "压缩包包含越界、循环或失效链接，已停止解压";
constexpr const char* kFolderInTheWay = "这是一个文件夹，不能当作文件使用：a";
constexpr const char* kOnlySpecial = "压缩包只包含设备、管道或套接字等特殊文件，没有可解压的内容";

// One member for python3's tarfile, which writes what no careful tool
// would: 'f' a file holding `arg`, 'd' a folder, 'l' a symbolic link and
// 'h' a hard link to `arg`, 'p' a FIFO.
struct Member {
  std::string name;
  char kind;
  // Unused for 'd' and 'p'. A symbolic link's target counts from the link's own folder, a hard
  // link's from the top of the archive.
  std::string arg = "";
  unsigned mode = 0644;
};

// Makes a Python literal in single quotes: it's becomes 'it\'s'. Line breaks are not escaped, so
// the text must not hold any.
std::string pyText(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Writes `members` in order to `path`, gzip-compressed when `gz`.
void writeTar(const std::string& path, const std::vector<Member>& members, bool gz) {
  std::string list;
  for (const Member& m : members) {
    // Gives a tuple such as ('f','f','x',420), for a file f holding x. The mode goes out in
    // decimal, 0644 as 420, because Python 3 rejects a literal like 0644.
    list += "(" + pyText(m.name) + ",'" + m.kind + "'," + pyText(m.arg) + "," + std::to_string(m.mode) + "),";
  }
  std::string script =
      "import io, sys, tarfile\n"
      "types = {'d': tarfile.DIRTYPE, 'l': tarfile.SYMTYPE, 'h': tarfile.LNKTYPE, 'p': tarfile.FIFOTYPE}\n"
      "with tarfile.open(sys.argv[1], sys.argv[2], format=tarfile.GNU_FORMAT) as t:\n"
      "  for name, kind, arg, mode in [" +
      list +
      "]:\n"
      "    info = tarfile.TarInfo(name)\n"
      "    info.mode = mode\n"
      "    if kind == 'f':\n"
      "      data = arg.encode()\n"
      "      info.size = len(data)\n"
      "      t.addfile(info, io.BytesIO(data))\n"
      "      continue\n"
      "    info.type = types[kind]\n"
      "    if kind in 'lh': info.linkname = arg\n"
      "    t.addfile(info)\n";
  // The script goes through a file, so member names never meet the shell's own quoting.
  writeFile(path + ".py", script);
  sh("python3 " + quote(path + ".py") + " " + quote(path) + (gz ? " w:gz" : " w"));
  ::unlink((path + ".py").c_str());
}

// Uses lstat, so a link is not followed, and keeps the setuid, setgid and sticky bits so that a
// surviving one shows. A missing path gives 0.
unsigned permissionOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

// Each case runs on a plain TAR (the listing's verification, then the
// extraction) and on the same TAR in a gzip stream (checked member by
// member while it is extracted). The output folder is "box/out": "box"
// must never hold anything else, so no step reached outside.
class LinkedTar : public ::testing::TestWithParam<bool> {
 protected:
  std::string archive() const { return scratch / (GetParam() ? "t.tar.gz" : "t.tar"); }

  Status extract(const std::vector<Member>& members, Listing* listing = nullptr) {
    writeTar(archive(), members, GetParam());
    // Clears what an earlier call left, so one test can extract several times.
    sh("rm -rf " + quote(box) + " && mkdir -p " + quote(out));
    Listing local;
    Listing* into = listing ? listing : &local;
    // Filled by position: archive, then stream. Reordering TarSource's fields would break this.
    TarSource source{archive(), GetParam() ? "gzip" : ""};
    if (!GetParam()) {
      // The empty folder makes this pass write nothing, so a plain TAR refused here never touches
      // the output folder. Both passes fill the same listing, so the counts tested are those of
      // the second.
      Status verified = linkedTar(Context::background(), source, "", nullptr, into);
      if (!verified.ok()) return verified;
    }
    return linkedTar(Context::background(), source, out, nullptr, into);
  }

  // Only extract() makes the box, so a test that never calls it fails here.
  void TearDown() override { EXPECT_EQ(listNames(box), std::vector<std::string>{"out"}); }

  // Must stay before box and out, whose initialisers use it.
  Scratch scratch;
  std::string box = scratch / "box";
  std::string out = scratch / "box/out";
};

TEST_P(LinkedTar, LinksAndHardLinksInsideAreMade) {
  Listing listing;
  Status s = extract({{"./", 'd'},
                      {"./lib/", 'd'},
                      {"./lib/libfoo.so.1.2", 'f', "code"},
                      {"./lib/libfoo.so.1", 'l', "libfoo.so.1.2"},
                      {"./lib/libfoo.so", 'l', "libfoo.so.1"},
                      {"./docs/a.txt", 'f', "doc"},
                      {"./manual", 'l', "docs"},
                      {"./hard.txt", 'h', "docs/a.txt"}},
                     &listing);
  ASSERT_TRUE(s.ok()) << s.text();
  // Follows two links: libfoo.so to libfoo.so.1 to libfoo.so.1.2.
  EXPECT_EQ(readFile(out + "/lib/libfoo.so"), "code");
  EXPECT_EQ(readFile(out + "/manual/a.txt"), "doc");
  struct stat st;
  ASSERT_EQ(stat((out + "/hard.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u) << "a hard link, not a copy";
  EXPECT_EQ(listing.count, 7) << "the output folder's own entry is not a member";
  // "code" and "doc" give 4 + 3; the hard link adds nothing.
  EXPECT_EQ(listing.total, 7u) << "the bytes of the regular members";
}

TEST_P(LinkedTar, UnsafeLinksAndPlacesAreRefused) {
  struct Case {
    const char* what;
    // Order matters in these lists. In the chain case, sub/up/.. looks like sub by its text, but
    // on disk sub/up is the output folder, so the link leads to the box. In the copied link case,
    // "f" means d/f beside d/l, but from h at the top it names nothing.
    std::vector<Member> members;
    const char* sentence;
  } cases[] = {
      {"a relative link out", {{"a/f", 'f', "x"}, {"a/up", 'l', "../../x"}}, kBadLink},
      {"an absolute link", {{"abs", 'l', "/etc/passwd"}}, kBadLink},
      {"a chain that escapes only on disk",
       {{"sub/", 'd'}, {"sub/up", 'l', ".."}, {"sub/esc", 'l', "up/.."}},
       kBadLink},
      {"a link to nothing", {{"dangling", 'l', "missing"}}, kBadLink},
      {"a hard link out", {{"f", 'f', "x"}, {"h", 'h', "../outside"}}, kBadLink},
      {"a hard link to a later member", {{"h", 'h', "later"}, {"later", 'f', "x"}}, kBadLink},
      {"a member written through a link's dots",
       {{"dirlink", 'l', "."}, {"dirlink/../x", 'f', "x"}},
       kUnsafePath},
      {"a member written through a link",
       {{"real/", 'd'}, {"dirlink", 'l', "real"}, {"dirlink/x", 'f', "x"}},
       kBadLink},
      {"a link replacing an earlier folder, then written through",
       {{"b/", 'd'}, {"a/", 'd'}, {"a/f", 'f', "x"}, {"a", 'l', "b"}, {"a/x", 'f', "x"}},
       kFolderInTheWay},
      {"a link replacing a folder made on the way",
       {{"b/", 'd'}, {"a/f", 'f', "x"}, {"a", 'l', "b"}},
       kFolderInTheWay},
      {"a file replacing a folder", {{"a/", 'd'}, {"a", 'f', "x"}}, kFolderInTheWay},
      {"a folder replacing a file", {{"a", 'f', "x"}, {"a/", 'd'}}, "已存在同名文件或文件夹：a"},
      {"a member under a file", {{"a", 'f', "x"}, {"a/b", 'f', "y"}}, "路径中应为文件夹的位置是一个文件：a/b"},
      {"a hard link to a folder", {{"d/", 'd'}, {"h", 'h', "d"}}, kBadLink},
      {"a hard link to itself", {{"h", 'f', "x"}, {"h", 'h', "h"}}, kBadLink},
      {"a hard link copying a link that would lead out from its place",
       {{"d/f", 'f', "x"}, {"d/l", 'l', "f"}, {"h", 'h', "d/l"}},
       kBadLink},
      {"a parent name", {{"../x", 'f', "x"}}, kUnsafePath},
      {"an absolute name", {{"/tmp/x", 'f', "x"}}, kUnsafePath},
  };
  for (const Case& c : cases) {
    Status s = extract(c.members);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.text(), c.sentence) << c.what;
    // Checked per case because the next extract() deletes the box; TearDown sees only the last
    // one.
    EXPECT_EQ(listNames(box), std::vector<std::string>{"out"}) << c.what;
  }
}

TEST_P(LinkedTar, ModesAreTamedAndSpecialFilesSkipped) {
  Status s =
      extract({{"wild", 'f', "x", 06777}, {"locked", 'f', "y", 0400}, {"pipe", 'p'}, {"l", 'l', "wild"}});
  ASSERT_TRUE(s.ok()) << s.text();
  // 06777 loses setuid, setgid and group and other write.
  EXPECT_EQ(permissionOf(out + "/wild"), 0755u);
  // 0400 gains owner write.
  EXPECT_EQ(permissionOf(out + "/locked"), 0600u);
  EXPECT_FALSE(exists(out + "/pipe"));
  EXPECT_EQ(listNames(out), (std::vector<std::string>{"l", "locked", "wild"}));

  // With no other member beside them, skipped special files make the extraction fail instead of
  // leaving an empty folder.
  s = extract({{"pipe", 'p'}, {"other", 'p'}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), kOnlySpecial);
}

// False is the plain TAR, true the gzip stream.
INSTANTIATE_TEST_SUITE_P(PlainAndGzip, LinkedTar, ::testing::Bool());

TEST(LinkedTarStream, BrokenOrForeignDataAndLimits) {
  Scratch dir;
  writeFile(dir / "f/a.txt", std::string(5000, 'a'));
  // The second archive is a valid gzip stream around text, so the failure comes from the TAR
  // layer.
  sh("cd " + quote(dir / "f") + " && tar czf ../t.tar.gz a.txt && echo nonsense | gzip > ../n.tar.gz");
  sh("mkdir " + quote(dir / "o1") + " " + quote(dir / "o2") + " " + quote(dir / "o3"));
  Listing listing;
  Status s =
      linkedTar(Context::background(), TarSource{dir / "n.tar.gz", "gzip"}, dir / "o1", nullptr, &listing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "压缩包中的 TAR 数据无法识别或已损坏");

  TarSource limited{dir / "t.tar.gz", "gzip"};
  // One byte less than the 5,000 of a.txt.
  limited.byte_limit = 4999;
  s = linkedTar(Context::background(), limited, dir / "o2", nullptr, &listing);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "解压数据超过可用空间或多层解压限制");

  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Cancelled before the call, so the run must end with the context's error and leave o3 empty.
  cancel();
  s = linkedTar(ctx, TarSource{dir / "t.tar.gz", "gzip"}, dir / "o3", nullptr, &listing);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().isContextEnd());
  EXPECT_EQ(listNames(dir / "o3"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovrix
