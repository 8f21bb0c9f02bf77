// TARs as other tools write them, extracted by the command line and
// compared with what GNU tar and bsdtar make of the same file: sparse
// members in every format, plain and compressed; an appended newer member;
// hard-link chains and a hard link to a symbolic link; archives without
// their end blocks; times of files and folders. Then what the reference
// tools cannot show: legacy names, cut members, paths past the system's
// limits, and sparse members on a small disk.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace tovrix {
namespace {

namespace fs = std::filesystem;
using testing::listNames;
using testing::Outcome;
using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::shStatus;
using testing::writeFile;

// A modification time as two extractions must share it: a time set during
// the test (a folder no member names, made when it was needed) is only "now".
std::string timeOf(time_t t) {
  static const time_t test_started = time(nullptr) - 60;
  return t >= test_started ? std::string("@now") : "@" + std::to_string(t);
}

// Every path under `folder` with its type, size, a digest of its bytes, its
// link target and its modification time: what two extractions must share.
std::vector<std::string> snapshot(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string line = it->path().lexically_relative(folder).string();
    if (S_ISLNK(st.st_mode)) {
      line += " -> " + fs::read_symlink(it->path(), ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      line += "/ " + timeOf(st.st_mtime);
    } else {
      std::string bytes = readFile(path);
      line += " " + std::to_string(bytes.size()) + " #" + std::to_string(std::hash<std::string>()(bytes)) + " " +
              timeOf(st.st_mtime);
    }
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Bytes on disk of a file.
uint64_t allocated(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

class TarMembers : public ::testing::Test {
 protected:
  Outcome tovrix(const std::string& args) { return testing::runTovrix(dir, args); }

  // Extracts `archive` (a file in src/) with GNU tar, bsdtar and tovrix,
  // and expects tovrix's tree to be theirs (either's, where they differ).
  void expectAsTheTools(const std::string& archive, const std::string& what) {
    const std::string file = dir / ("src/" + archive);
    sh("rm -rf " + quote(dir / "gnu") + " " + quote(dir / "bsd") + " " + quote(dir / "ours") + " && mkdir " +
       quote(dir / "gnu") + " " + quote(dir / "bsd") + " " + quote(dir / "ours"));
    sh("tar -xf " + quote(file) + " -C " + quote(dir / "gnu"));
    sh("bsdtar -xf " + quote(file) + " -C " + quote(dir / "bsd"));
    Outcome run = tovrix("extract --keep-folder -o " + quote(dir / "ours") + " " + quote(file));
    ASSERT_EQ(run.status, 0) << what << ": " << run.err;
    std::vector<std::string> results = listNames(dir / "ours");
    ASSERT_EQ(results.size(), 1u) << what;
    std::vector<std::string> ours = snapshot(dir / ("ours/" + results[0]));
    std::vector<std::string> gnu = snapshot(dir / "gnu");
    std::vector<std::string> bsd = snapshot(dir / "bsd");
    if (gnu == bsd) {
      EXPECT_EQ(ours, gnu) << what;
    } else {
      EXPECT_TRUE(ours == gnu || ours == bsd) << what << "\nours:\n"
                                              << ::testing::PrintToString(ours) << "\nGNU tar:\n"
                                              << ::testing::PrintToString(gnu);
    }
  }

  Scratch dir;
};

// A 3 MB file of two short runs of data, with a folder beside it, both
// with old times.
void makeSparseSource(const Scratch& dir) {
  sh("mkdir -p " + quote(dir / "in/dd") + " " + quote(dir / "src") + " && cd " + quote(dir / "in") +
     " && truncate -s 3M sp && printf hello | dd of=sp bs=1 seek=1000000 conv=notrunc status=none"
     " && printf end >> sp && touch -d '2001-02-03 04:05:06' sp && touch -d '2002-01-01' dd");
}

TEST_F(TarMembers, SparseMembersInEveryFormatComeOutWholeWithTheirHoles) {
  makeSparseSource(dir);
  struct Case {
    const char* name;
    const char* make;  // run in in/, writing ../src/NAME
  } cases[] = {
      {"pax00.tar", "tar --sparse --sparse-version=0.0 --format=pax -cf ../src/pax00.tar sp dd"},
      {"pax01.tar", "tar --sparse --sparse-version=0.1 --format=pax -cf ../src/pax01.tar sp dd"},
      {"pax10.tar", "tar --sparse --sparse-version=1.0 --format=pax -cf ../src/pax10.tar sp dd"},
      {"gnu.tar", "tar --sparse --format=gnu -cf ../src/gnu.tar sp dd"},
      {"pax10.tar.gz", "tar --sparse --sparse-version=1.0 --format=pax -czf ../src/pax10.tar.gz sp dd"},
      {"gnu.tar.xz", "tar --sparse --format=gnu -cJf ../src/gnu.tar.xz sp dd"},
      {"gnu.tar.zst", "tar --sparse --format=gnu --zstd -cf ../src/gnu.tar.zst sp dd"},
      {"gnu.tar.Z", "tar --sparse --format=gnu -cf gnu.tar sp dd && bsdtar -cZf ../src/gnu.tar.Z @gnu.tar"},
  };
  for (const Case& c : cases) {
    sh("cd " + quote(dir / "in") + " && " + c.make);
    expectAsTheTools(c.name, c.name);
    std::vector<std::string> results = listNames(dir / "ours");
    if (results.empty()) continue;
    const std::string sp = dir / ("ours/" + results[0] + "/sp");
    EXPECT_EQ(readFile(sp), readFile(dir / "in/sp")) << c.name;
    EXPECT_LT(allocated(sp), 64u * 1024) << c.name << ": the holes were written out";
  }
}

TEST_F(TarMembers, AppendedMembersLinkChainsAndMissingEndBlocksAsTheToolsDo) {
  sh("mkdir -p " + quote(dir / "in/d") + " " + quote(dir / "src"));
  // A newer a.txt appended by `tar rf`, replacing the first.
  sh("cd " + quote(dir / "in") + " && echo one > d/a.txt && touch -d 2003-01-01 d/a.txt d && " +
     "tar cf ../src/appended.tar d && echo two > d/a.txt && touch -d 2004-01-01 d/a.txt && "
     "tar rf ../src/appended.tar d/a.txt && gzip -k ../src/appended.tar");
  // h2 -> h1 -> x, and a hard link to a symbolic link.
  writeFile(dir / "chain.py",
            "import io, sys, tarfile\n"
            "def add(t, name, kind=None, link='', data=b''):\n"
            "  i = tarfile.TarInfo(name); i.mtime = 1000000000\n"
            "  if kind: i.type = kind; i.linkname = link; t.addfile(i)\n"
            "  else: i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
            "with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as t:\n"
            "  add(t, 'x', data=b'data')\n"
            "  add(t, 'h1', tarfile.LNKTYPE, 'x')\n"
            "  add(t, 'h2', tarfile.LNKTYPE, 'h1')\n"
            "  add(t, 's', tarfile.SYMTYPE, 'x')\n"
            "  add(t, 'hs', tarfile.LNKTYPE, 's')\n"
            "  add(t, 'sub/hs2', tarfile.LNKTYPE, 's')\n"
            "  add(t, 'sub/x', data=b'other')\n"
            "with tarfile.open(sys.argv[2], 'w', format=tarfile.USTAR_FORMAT) as t:\n"
            "  acl = b'01000003\\x00user::rw-,group::r--,other::r--\\x00'\n"
            "  i = tarfile.TarInfo('f.txt'); i.type = b'A'; i.size = len(acl); i.mtime = 1000000000\n"
            "  t.addfile(i, io.BytesIO(acl))\n"
            "  add(t, 'f.txt', data=b'hello')\n");
  // (the second: a Solaris ACL header before its file, which is skipped)
  sh("python3 " + quote(dir / "chain.py") + " " + quote(dir / "src/chain.tar") + " " + quote(dir / "src/acl.tar"));
  // Two members and no end-of-archive blocks, as many writers leave it.
  sh("cd " + quote(dir / "in") + " && head -c 600 /dev/urandom > a && head -c 700 /dev/urandom > b && "
     "touch -d 2005-01-01 a b && tar --format=ustar -cf ../src/full.tar a b && "
     "head -c 3072 ../src/full.tar > ../src/noend.tar && gzip -k ../src/noend.tar");

  for (const char* archive :
       {"appended.tar", "appended.tar.gz", "chain.tar", "acl.tar", "noend.tar", "noend.tar.gz"}) {
    expectAsTheTools(archive, archive);
  }
  EXPECT_EQ(readFile(dir / "ours/noend/b").size(), 700u);
}

TEST_F(TarMembers, CutMembersAndPathsPastTheLimitsFailBeforeAnythingIsPublished) {
  sh("mkdir -p " + quote(dir / "src") + " " + quote(dir / "out"));
  writeFile(dir / "make.py",
            "import io, sys, tarfile\n"
            "with tarfile.open(sys.argv[1] + '/deep.tar.gz', 'w:gz', format=tarfile.PAX_FORMAT) as t:\n"
            "  i = tarfile.TarInfo('/'.join(['d'] * 20000)); i.type = tarfile.DIRTYPE; t.addfile(i)\n"
            "  i = tarfile.TarInfo('../evil.txt'); i.size = 1; t.addfile(i, io.BytesIO(b'x'))\n"
            "with tarfile.open(sys.argv[1] + '/long.tar', 'w', format=tarfile.PAX_FORMAT) as t:\n"
            "  i = tarfile.TarInfo('n' * 300); i.size = 1; t.addfile(i, io.BytesIO(b'x'))\n"
            "b = io.BytesIO()\n"
            "with tarfile.open(fileobj=b, mode='w', format=tarfile.GNU_FORMAT) as t:\n"
            "  for n in ('a', 'b'):\n"
            "    i = tarfile.TarInfo(n); i.size = 600; t.addfile(i, io.BytesIO(b'z' * 600))\n"
            "open(sys.argv[1] + '/cut.tar', 'wb').write(b.getvalue()[:2372])\n");
  sh("python3 " + quote(dir / "make.py") + " " + quote(dir / "src"));
  struct Case {
    const char* archive;
    const char* sentence;
  } cases[] = {
      {"deep.tar.gz", "解压后的路径将超过 4096 字节，无法在此系统上解压"},
      {"long.tar", "压缩包中有超过 255 字节的文件名，无法在此系统上解压"},
      {"cut.tar", "压缩包不完整：最后一项在中间被截断，文件可能未下载完"},
  };
  for (const Case& c : cases) {
    Outcome run = tovrix("extract -o " + quote(dir / "out") + " " + quote(dir / ("src/" + std::string(c.archive))));
    EXPECT_EQ(run.status, 1) << c.archive;
    EXPECT_NE(run.err.find(c.sentence), std::string::npos) << c.archive << ": " << run.err;
    EXPECT_EQ(listNames(dir / "out"), std::vector<std::string>{}) << c.archive;
  }
  // The deep tree left nothing that breaks the next job into the same folder.
  writeFile(dir / "z/note.txt", "note");
  sh("cd " + quote(dir / "z") + " && zip -qr ../src/ok.zip note.txt");
  Outcome run = tovrix("extract -o " + quote(dir / "out") + " " + quote(dir / "src/ok.zip"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(dir / "out/note.txt"), "note");
}

// Names in GBK or Latin-1 with a link among them: one code page for the
// archive, the link's target decoded alike so it still leads to its file;
// --encoding overrides the choice.
TEST_F(TarMembers, LegacyNamesAndTheirLinksAreDecoded) {
  writeFile(dir / "make.py",
            "import io, sys, tarfile\n"
            "def make(path, enc, names, mode='w'):\n"
            "  with tarfile.open(path, mode, format=tarfile.GNU_FORMAT, encoding=enc) as t:\n"
            "    i = tarfile.TarInfo(names[0]); i.size = 4; t.addfile(i, io.BytesIO(b'data'))\n"
            "    i = tarfile.TarInfo(names[1]); i.type = tarfile.SYMTYPE\n"
            "    i.linkname = names[0].split('/')[1]; t.addfile(i)\n"
            "make(sys.argv[1] + '/gbk.tar', 'gbk', ['资料/说明文档.txt', '资料/链接'])\n"
            "make(sys.argv[1] + '/gbk.tar.gz', 'gbk', ['资料/说明文档.txt', '资料/链接'], 'w:gz')\n"
            "make(sys.argv[1] + '/latin.tar', 'latin-1', ['dossier/café.txt', 'dossier/lien'])\n");
  sh("mkdir -p " + quote(dir / "src") + " && python3 " + quote(dir / "make.py") + " " + quote(dir / "src"));
  struct Case {
    const char* archive;
    const char* file;
    const char* link;
  } cases[] = {
      {"gbk.tar", "资料/说明文档.txt", "资料/链接"},
      {"gbk.tar.gz", "资料/说明文档.txt", "资料/链接"},
      {"latin.tar", "dossier/café.txt", "dossier/lien"},
  };
  for (const Case& c : cases) {
    sh("rm -rf " + quote(dir / "out") + " && mkdir " + quote(dir / "out"));
    const std::string file = dir / ("src/" + std::string(c.archive));
    Outcome run = tovrix("extract -o " + quote(dir / "out") + " " + quote(file));
    ASSERT_EQ(run.status, 0) << c.archive << ": " << run.err;
    EXPECT_EQ(readFile(dir / ("out/" + std::string(c.file))), "data") << c.archive;
    EXPECT_EQ(readFile(dir / ("out/" + std::string(c.link))), "data") << c.archive << ": the link leads to its file";
    Outcome listed = tovrix("list " + quote(file));
    EXPECT_NE(listed.out.find(c.file), std::string::npos) << c.archive << ": " << listed.out;
  }
  // Read as UTF-8 the GBK bytes do not decode: said, and nothing written.
  sh("rm -rf " + quote(dir / "out") + " && mkdir " + quote(dir / "out"));
  Outcome run = tovrix("extract --encoding utf-8 -o " + quote(dir / "out") + " " + quote(dir / "src/gbk.tar"));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("压缩包中有文件名无法按所选编码识别，请换一种编码"), std::string::npos) << run.err;
  EXPECT_EQ(listNames(dir / "out"), std::vector<std::string>{});
}

// Files and folders keep their times on every route we write ourselves:
// the in-process ZIP extractor (with and without links) and the TAR reader,
// plain and in each stream.
TEST_F(TarMembers, TimesOfFilesAndFoldersAreRestoredOnEveryRoute) {
  sh("mkdir -p " + quote(dir / "in/top/sub") + " " + quote(dir / "src") + " && cd " + quote(dir / "in") +
     " && echo x > top/sub/f && echo y > top/g && touch -d '2001-02-03 04:05:06' top/sub/f &&"
     " touch -d '2002-03-04' top/g && touch -d '2003-04-05' top/sub && touch -d '2004-05-06' top &&"
     " zip -qr ../src/t.zip top && ln -s g top/l && touch -h -d '2004-05-06' top && touch -d '2004-05-06' top &&"
     " zip -qry ../src/links.zip top && tar cf ../src/t.tar top && tar czf ../src/t.tar.gz top &&"
     " tar cJf ../src/t.tar.xz top && tar --zstd -cf ../src/t.tar.zst top");
  for (const char* archive : {"t.zip", "links.zip", "t.tar", "t.tar.gz", "t.tar.xz", "t.tar.zst"}) {
    sh("rm -rf " + quote(dir / "out") + " && mkdir " + quote(dir / "out"));
    Outcome run = tovrix("extract -o " + quote(dir / "out") + " " + quote(dir / ("src/" + std::string(archive))));
    ASSERT_EQ(run.status, 0) << archive << ": " << run.err;
    std::vector<std::string> results = listNames(dir / "out");
    ASSERT_EQ(results.size(), 1u) << archive;
    const std::string top = dir / ("out/" + results[0]);
    for (const char* path : {"", "/sub", "/sub/f", "/g"}) {
      struct stat made, source;
      ASSERT_EQ(stat((top + path).c_str(), &made), 0) << archive << path;
      ASSERT_EQ(stat((dir / ("in/top" + std::string(path))).c_str(), &source), 0);
      EXPECT_EQ(made.st_mtime, source.st_mtime) << archive << " top" << path;
    }
  }
}

// A tmpfs of 4 MB for the guard's lifetime (root only).
class SmallDisk {
 public:
  explicit SmallDisk(std::string path) : path_(std::move(path)) {
    fs::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0) problem_ = strerror(errno);
  }
  ~SmallDisk() {
    if (problem_.empty()) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  const std::string& problem() const { return problem_; }

 private:
  std::string path_;
  std::string problem_;
};

// A member of 1 TiB that is almost all hole fits a 4 MB disk, as it does
// for GNU tar: the free-space check and the limit count data, not holes.
TEST_F(TarMembers, AHugeSparseMemberTakesAFewBlocksOnASmallDisk) {
  sh("mkdir -p " + quote(dir / "in") + " " + quote(dir / "src") + " && cd " + quote(dir / "in") +
     " && truncate -s 1T huge && printf tail >> huge && tar --sparse --format=pax -czf ../src/huge.tar.gz huge"
     " && tar --sparse --format=pax -cf ../src/huge.tar huge && rm huge");
  SmallDisk disk(dir / "disk");
  if (!disk.problem().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.problem();
  for (const char* archive : {"huge.tar", "huge.tar.gz"}) {
    sh("rm -rf " + quote(dir / "disk") + "/*");
    Outcome run = tovrix("extract -o " + quote(dir / "disk") + " " + quote(dir / ("src/" + std::string(archive))));
    ASSERT_EQ(run.status, 0) << archive << ": " << run.err;
    struct stat st;
    ASSERT_EQ(stat((dir / "disk/huge").c_str(), &st), 0) << archive;
    EXPECT_EQ(uint64_t(st.st_size), (uint64_t(1) << 40) + 4) << archive;
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 1u << 20) << archive;
  }
}

}  // namespace
}  // namespace tovrix
