#include "sys/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "base/paths.h"
#include "sys/platform.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::bindSocket;
using testing::Scratch;

constexpr const char* kNotRegular = "只能打开普通文件，管道、设备或套接字等特殊文件无法读取";


TEST(File, OpenReadRefusesAnythingButARegularFileWithoutWaiting) {
  Scratch dir;
  ASSERT_EQ(mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
  ASSERT_EQ(symlink("pipe.zip", (dir / "link.zip").c_str()), 0);
  bindSocket(dir / "s.zip");
  testing::writeFile(dir / "folder/x", "x");
  testing::writeFile(dir / "plain.zip", "plain");
  const struct {
    std::string path;
    bool refused;
  } cases[] = {
      {dir / "pipe.zip", true}, {dir / "link.zip", true}, {dir / "s.zip", true},
      {"/dev/zero", true},      {dir / "folder", true},   {dir / "plain.zip", false},
  };
  for (const auto& c : cases) {
    auto opening = std::async(std::launch::async, [&] { return File::openRead(c.path); });
    // The bound only keeps a faulty open from hanging the suite: a writer
    // then releases the blocked reader.
    if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      int writer = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
      opening.wait();
      if (writer >= 0) close(writer);
      ADD_FAILURE() << c.path << ": the open waited";
      continue;
    }
    auto opened = opening.get();
    if (!c.refused) {
      ASSERT_TRUE(opened.ok()) << c.path << ": " << opened.error().text();
      char buf[8];
      auto n = opened->read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << c.path;
      EXPECT_EQ(std::string(buf, *n), "plain");
      continue;
    }
    ASSERT_FALSE(opened.ok()) << c.path;
    EXPECT_EQ(opened.error().text(), kNotRegular) << c.path;
  }
  EXPECT_EQ(refuseSpecialFile(dir / "pipe.zip").text(), kNotRegular);
  EXPECT_EQ(refuseSpecialFile("/dev/null").text(), kNotRegular);
  EXPECT_TRUE(refuseSpecialFile(dir / "folder").ok());
  EXPECT_TRUE(refuseSpecialFile(dir / "plain.zip").ok());
  EXPECT_TRUE(refuseSpecialFile(dir / "missing.zip").ok()) << "a missing file is named by later checks";
}

// Whether the lock of the folder at `path` is free, asked through a
// descriptor of its own, as another process would.
bool lockIsFree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  bool free = ::syscall(SYS_flock, fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

TEST(TempFolder, SweepRemovesOnlyAbandonedFoldersItMade) {
  Scratch dir;
  Scratch outside;
  testing::writeFile(outside / "keep.txt", "keep");
  auto held = TempFolder::create(dir.path(), ".work-");
  ASSERT_TRUE(held.ok()) << held.error().text();
  const std::string held_name(baseName(held->path()));
  EXPECT_FALSE(lockIsFree(held->path())) << "a folder is locked from its making";
  testing::writeFile(held->path() + "/part", "in progress");
  // Left behind by a job killed outright, with the kinds of content such a
  // job leaves: a link out, a folder without permissions.
  std::string killed = testing::abandonedTempFolder(dir.path(), ".work-", [&](const std::string& path) {
    testing::writeFile(path + "/part", "part");
    (void)symlink(outside.path().c_str(), (path + "/out").c_str());
    testing::writeFile(path + "/shut/inner", "inner");
    (void)chmod((path + "/shut").c_str(), 0);
  });
  ASSERT_FALSE(killed.empty());
  ASSERT_TRUE(lockIsFree(killed));
  // Names that only look like ours, a folder of the user's with our name
  // (and with a mark copied in), and a copy of a leftover: none was made
  // here by TempFolder, so none is removed.
  testing::makeFiles(dir, {".work-22/", ".work-22/notes.txt", ".work-x1/", ".work-/", ".work-input-3/",
                           "other/", ".work-4@" + outside.path(), ".work-5", ".work-6/"});
  testing::sh("cp " + testing::quote(killed + "/.tovrix-mark") + " " + testing::quote(dir / ".work-6/"));
  testing::sh("chmod 600 " + testing::quote(dir / ".work-6/.tovrix-mark"));
  std::string copied = testing::abandonedTempFolder(dir.path(), ".work-");
  ASSERT_FALSE(copied.empty());
  testing::sh("cp -a " + testing::quote(copied) + " " + testing::quote(dir / ".work-7") + " && rm -r " +
              testing::quote(copied));

  EXPECT_EQ(sweepAbandoned(Context::background(), dir.path(), ".work-"), 1);
  std::vector<std::string> expected = {".work-",  ".work-22", ".work-4",       ".work-5",  ".work-6",
                                       ".work-7", ".work-x1", ".work-input-3", held_name, "other"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::listNames(dir.path()), expected);
  EXPECT_EQ(testing::readFile(dir / ".work-22/notes.txt"), ".work-22/notes.txt");
  EXPECT_EQ(testing::readFile(held->path() + "/part"), "in progress") << "a held folder is left alone";
  EXPECT_EQ(testing::listNames(outside.path()), std::vector<std::string>{"keep.txt"})
      << "links are not followed";
  held->remove();
  EXPECT_FALSE(testing::exists(dir / held_name));
}

// The mark lives in the work folder beside the result, so what is published
// from inside carries none; the folder's own removal takes it last.
TEST(TempFolder, TheMarkStaysInTheWorkFolder) {
  Scratch dir;
  auto work = TempFolder::create(dir.path(), ".work-");
  ASSERT_TRUE(work.ok()) << work.error().text();
  EXPECT_EQ(testing::listNames(work->path()), std::vector<std::string>{".tovrix-mark"});
  struct stat st;
  ASSERT_EQ(lstat((work->path() + "/.tovrix-mark").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  testing::writeFile(work->path() + "/result/a.txt", "a");
  ASSERT_TRUE(publish(work->path() + "/result", dir / ".work-9").ok());
  EXPECT_EQ(testing::listNames(dir / ".work-9"), std::vector<std::string>{"a.txt"});
  work->remove();
  EXPECT_EQ(sweepAbandoned(Context::background(), dir.path(), ".work-"), 0);
  EXPECT_EQ(testing::listNames(dir.path()), std::vector<std::string>{".work-9"});
}

// A killed job's leftover far deeper than a path can name, as a hostile
// archive can make one: removed without recursion and without one
// descriptor per level.
TEST(TempFolder, SweepRemovesALeftoverTwentyThousandLevelsDeep) {
  Scratch dir;
  std::string killed = testing::abandonedTempFolder(dir.path(), ".work-", [](const std::string& path) {
    testing::makeDeepChain(path, 20000);
  });
  ASSERT_FALSE(killed.empty());
  EXPECT_EQ(sweepAbandoned(Context::background(), dir.path(), ".work-"), 1);
  EXPECT_EQ(testing::listNames(dir.path()), std::vector<std::string>{});
}

// /dev/full refuses every write with ENOSPC, as a full disk does.
TEST(File, WriteErrorsNameTheFile) {
  File full(::open("/dev/full", O_WRONLY | O_CLOEXEC), "/dev/full");
  ASSERT_TRUE(full.isOpen());
  Status written = full.writeAll("x", 1);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.text(), "磁盘空间不足：/dev/full");
  Status at = full.writeAllAt("x", 1, 0);
  ASSERT_FALSE(at.ok());
  EXPECT_EQ(at.text(), "磁盘空间不足：/dev/full");
}

}  // namespace
}  // namespace tovrix
