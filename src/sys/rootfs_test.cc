/*
 * Runs RootFolder against real files in a scratch folder: names that lead out of the root are
 * refused, links that stay inside are followed, and error texts and permission bits must match
 * exactly. The fixture builds its tree with plain system calls and then opens the root, afresh for
 * every TEST_F. Results are mostly read back by ordinary path, independently of the RootFolder
 * under test. The writeFile tests drive the copy loop with small Reader classes that end, cancel
 * or fail at a chosen read.
 */
#include "sys/rootfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace tovrix {
namespace {

using testing::exists;
using testing::listNames;
using testing::readFile;
using testing::Scratch;
using testing::writeFile;

// Uses lstat, so a link reports its own bits and not its target's. A failed lstat gives 0, which
// matches none of the modes expected here.
unsigned permissionOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

// A root folder "root" beside a folder "outside" that must stay untouched.
// Inside the root: a folder "sub", a link "inner" to it, and links that
// lead out: "up" (to ".."), "abs" (to the Scratch folder by absolute path)
// and "dangling" (to a name in "outside" that does not exist).
class RootFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(scratch / "outside/keep", "keep");
    ASSERT_EQ(::mkdir(rootPath.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((rootPath + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("sub", (rootPath + "/inner").c_str()), 0);
    ASSERT_EQ(::symlink("..", (rootPath + "/up").c_str()), 0);
    ASSERT_EQ(::symlink(scratch.path().c_str(), (rootPath + "/abs").c_str()), 0);
    ASSERT_EQ(::symlink("../outside/new", (rootPath + "/dangling").c_str()), 0);
    auto opened = RootFolder::open(rootPath);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    root = std::move(opened.value());
  }

  // Compares whole name lists, so one stray entry such as "escaped" beside the root or in
  // "outside" fails. Only names are compared, not contents.
  void expectOutsideUntouched(const std::string& what) {
    EXPECT_EQ(listNames(scratch.path()), (std::vector<std::string>{"outside", "root"})) << what;
    EXPECT_EQ(listNames(scratch / "outside"), std::vector<std::string>{"keep"}) << what;
  }

  // Declared before rootPath, whose initializer uses it; root comes last and is therefore
  // destroyed first.
  Scratch scratch;
  std::string rootPath = scratch / "root";
  RootFolder root;
};

TEST_F(RootFolderTest, NoOperationReachesOutside) {
  // Each path resolves beside the root or into "outside". For example, "inner/../../escaped"
  // enters sub through the link, steps back to the root and then out of it.
  static const char* paths[] = {
      "../escaped",    "../outside/escaped", "up/escaped",     "up/outside/escaped",
      "abs/escaped",   "abs/outside/escaped", "sub/../../escaped", "inner/../../escaped",
  };
  const struct {
    const char* name;
    std::function<Status(const std::string&)> run;
  } operations[] = {
      {"makeFolders", [&](const std::string& p) { return root.makeFolders(p); }},
      {"createFile", [&](const std::string& p) { return root.createFile(p, 0644).status(); }},
      {"makeLink", [&](const std::string& p) { return root.makeLink(p, "target"); }},
      {"info", [&](const std::string& p) { return root.info(p).status(); }},
  };
  std::string absolute = scratch / "outside/escaped";
  for (const auto& op : operations) {
    for (const char* p : paths) {
      Status s = op.run(p);
      EXPECT_FALSE(s.ok()) << op.name << " " << p;
    }
    EXPECT_FALSE(op.run(absolute).ok()) << op.name << " absolute";
    // Checked after each operation, so that a failure names the one that left something behind.
    expectOutsideUntouched(op.name);
  }
}

TEST_F(RootFolderTest, ExclusiveCreateNeverFollowsTheFinalLink) {
  // The link's target does not exist, so a create that followed it would make outside/new. The
  // link's own name counts as taken instead.
  auto made = root.createFile("dangling", 0644);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().text(), "已存在同名文件或文件夹：dangling");
  auto again = root.createFile("inner", 0644);
  EXPECT_FALSE(again.ok());
  expectOutsideUntouched("dangling link");
}

TEST_F(RootFolderTest, LinksInsideTheRootAreFollowed) {
  auto made = root.createFile("inner/f.txt", 0644);
  ASSERT_TRUE(made.ok()) << made.error().text();
  ASSERT_TRUE(made->writeAll("f", 1).ok());
  ASSERT_TRUE(made->close().ok());
  EXPECT_EQ(readFile(rootPath + "/sub/f.txt"), "f");
  ASSERT_TRUE(root.makeFolders("inner/new/deeper").ok());
  EXPECT_TRUE(exists(rootPath + "/sub/new/deeper"));

  // The target is relative to the link's folder: sub/../inner/f.txt, then through inner to
  // sub/f.txt. It climbs with ".." but stays within the root, so info follows both links to the
  // one-byte file.
  ASSERT_TRUE(root.makeLink("sub/back", "../inner/f.txt").ok());
  auto info = root.info("sub/back");
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->type, FileType::kRegular);
  EXPECT_EQ(info->size, 1u);
  auto folder = root.info("inner");
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->type, FileType::kFolder);
}

TEST_F(RootFolderTest, InfoFailsOnLoopsMissingTargetsAndEscapes) {
  // loop2 does not exist yet, so makeLink has to accept a target that is missing.
  ASSERT_TRUE(root.makeLink("loop1", "loop2").ok());
  ASSERT_TRUE(root.makeLink("loop2", "loop1").ok());
  ASSERT_TRUE(root.makeLink("missing", "sub/none").ok());
  // "missing" and "dangling" both lack a target, but "dangling" leaves the root first and so
  // reports the escape, not the absence.
  static const struct {
    const char* path;
    const char* text;
  } cases[] = {
      {"loop1", "路径中有链接，或链接层级过多：loop1"},
      {"missing", "找不到文件或文件夹：missing"},
      {"up", "路径通向所在文件夹或磁盘之外：up"},
      {"abs", "路径通向所在文件夹或磁盘之外：abs"},
      {"dangling", "路径通向所在文件夹或磁盘之外：dangling"},
  };
  for (const auto& c : cases) {
    auto info = root.info(c.path);
    ASSERT_FALSE(info.ok()) << c.path;
    EXPECT_EQ(info.error().text(), c.text) << c.path;
  }
}

TEST_F(RootFolderTest, PermissionsAreExactWhateverTheUmask) {
  // 0700 differs from the 0755 given to new folders, so a makeFolders that reset existing folders
  // would show.
  ASSERT_EQ(::chmod((rootPath + "/sub").c_str(), 0700), 0);
  // Under this mask a plain mkdir with 0755 would give 0700, and a create with 0640 would give
  // 0600.
  mode_t old = umask(077);
  Result<RootFolder> narrowed = RootFolder::open(rootPath);
  ASSERT_TRUE(narrowed.ok());
  Status folders = narrowed->makeFolders("sub/a/b");
  auto made = narrowed->createFile("sub/a/b/f", 0640);
  Status one = narrowed->makeFolder("sub/a/c");
  // Restored before the checks below: the mask belongs to the whole process, and a failing ASSERT
  // returns at once.
  umask(old);
  ASSERT_TRUE(one.ok()) << one.text();
  EXPECT_EQ(permissionOf(rootPath + "/sub/a/c"), 0755u);
  ASSERT_TRUE(folders.ok()) << folders.text();
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(permissionOf(rootPath + "/sub"), 0700u) << "an existing folder is kept as it is";
  EXPECT_EQ(permissionOf(rootPath + "/sub/a"), 0755u);
  EXPECT_EQ(permissionOf(rootPath + "/sub/a/b"), 0755u);
  EXPECT_EQ(permissionOf(rootPath + "/sub/a/b/f"), 0640u);
}

TEST_F(RootFolderTest, MakeFoldersRefusesAFileOnTheWay) {
  writeFile(rootPath + "/sub/file", "x");
  Status s = root.makeFolders("sub/file/deeper");
  ASSERT_FALSE(s.ok());
  // The error names the part of the path that is a file, not the whole path asked for.
  EXPECT_EQ(s.text(), "路径中应为文件夹的位置是一个文件：sub/file");
}

// Hands out `chunks` chunks of `chunk` bytes, calling `onRead` before each.
class ChunkReader : public Reader {
 public:
  ChunkReader(int chunks, size_t chunk, std::function<void(int)> on_read)
      : left_(chunks), chunk_(chunk), on_read_(std::move(on_read)) {}
  // Each call uses up one chunk even when len is smaller, and the rest of that chunk is dropped.
  // The callback gets the read's index from 0, and the final read that returns 0 for the end is
  // counted too.
  Result<size_t> read(void* buf, size_t len) override {
    if (on_read_) on_read_(reads_);
    ++reads_;
    if (left_ == 0) return size_t(0);
    size_t n = std::min(len, chunk_);
    memset(buf, 'a' + left_, n);
    --left_;
    return n;
  }
  int reads() const { return reads_; }

 private:
  int left_;
  size_t chunk_;
  std::function<void(int)> on_read_;
  int reads_ = 0;
};

TEST_F(RootFolderTest, WriteFileCopiesEverything) {
  ChunkReader data(3, size_t(1) << 20, nullptr);
  std::vector<char> buffer;
  Status s = root.writeFile(Context::background(), "sub/w.bin", 0600, data, buffer);
  ASSERT_TRUE(s.ok()) << s.text();
  // Three full MiB arrive only if writeFile offers at least 1 MiB per read, as shorter reads would
  // lose bytes.
  EXPECT_EQ(readFile(rootPath + "/sub/w.bin").size(), size_t(3) << 20);
  EXPECT_EQ(buffer.size(), size_t(1) << 20);
}

TEST_F(RootFolderTest, CancelledWithinTheCopyStopsAtTheNextRead) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The context ends while the second chunk is being read.
  ChunkReader data(10, size_t(1) << 20, [&, cancel = cancel](int read) {
    if (read == 1) cancel();
  });
  std::vector<char> buffer;
  Status s = root.writeFile(ctx, "sub/w.bin", 0600, data, buffer);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(data.reads(), 2) << "no read after the context ended";
  // Read 1 cancels but still returns its chunk, which is written; the context stops the copy
  // before read 2. The two MiB already copied stay in the file.
  EXPECT_EQ(readFile(rootPath + "/sub/w.bin").size(), size_t(2) << 20);
}

TEST_F(RootFolderTest, WriteFileReturnsTheReadersError) {
  class Failing : public Reader {
   public:
    Result<size_t> read(void*, size_t) override { return Error::system("broken data"); }
  } data;
  std::vector<char> buffer;
  Status s = root.writeFile(Context::background(), "sub/w.bin", 0600, data, buffer);
  EXPECT_EQ(s.text(), "broken data");
  // The first call created the file before its read failed and left it there, so this one stops at
  // the taken name before the reader's error can appear.
  Status again = root.writeFile(Context::background(), "sub/w.bin", 0600, data, buffer);
  EXPECT_EQ(again.text(), "已存在同名文件或文件夹：sub/w.bin");
}

TEST(RootFolder, OpenFailsWithTheSystemError) {
  Scratch dir;
  writeFile(dir / "file", "x");
  // The operator / binds tighter than +, so the path is joined first and then appended to the
  // message. Here the error carries the full path given to open.
  EXPECT_EQ(RootFolder::open(dir / "missing").error().text(), "找不到文件或文件夹：" + dir / "missing");
  EXPECT_EQ(RootFolder::open(dir / "file").error().text(), "路径中应为文件夹的位置是一个文件：" + dir / "file");
}

}  // namespace
}  // namespace tovrix
