/*
 * Exercises publish and diskFree on real files, each test in a scratch folder of its own. The
 * publish tests cover a taken target, a free target and a missing source, and look at the files
 * left behind as well as the returned status. The diskFree test compares its answer with a
 * separate statvfs call.
 */
#include "sys/platform.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "test_support.h"

namespace tovrix {
namespace {

using testing::exists;
using testing::readFile;
using testing::Scratch;
using testing::writeFile;

TEST(Publish, NeverReplacesOrMerges) {
  static const struct {
    const char* name;
    bool source_is_folder;
    bool target_is_folder;
  } cases[] = {
      {"folder onto file", true, false},
      {"folder onto folder", true, true},
      {"file onto file", false, false},
      {"file onto folder", false, true},
  };
  for (const auto& c : cases) {
    Scratch dir;
    std::string source = dir / "source";
    std::string target = dir / "target";
    if (c.source_is_folder) {
      writeFile(source + "/inner", "new");
    } else {
      writeFile(source, "new");
    }
    if (c.target_is_folder) {
      writeFile(target + "/old", "old");
    } else {
      writeFile(target, "old");
    }
    Status s = publish(source, target);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().kind(), ErrorKind::kAlreadyExists) << c.name << ": " << s.text();
    EXPECT_EQ(readFile(c.source_is_folder ? source + "/inner" : source), "new") << c.name;
    EXPECT_EQ(readFile(c.target_is_folder ? target + "/old" : target), "old") << c.name;
    // Both top-level names must remain, plus one inner file for each side that is a folder: folder
    // onto folder gives 2 + 1 + 1 = 4, file onto file gives 2.
    EXPECT_EQ(testing::listNames(dir.path(), true).size(), size_t(2 + c.source_is_folder + c.target_is_folder))
        << c.name;
  }
}

TEST(Publish, MovesFileAndFolderLeavingNoCopy) {
  Scratch dir;
  writeFile(dir / "a.txt", "data");
  ASSERT_TRUE(publish(dir / "a.txt", dir / "b.txt").ok());
  EXPECT_FALSE(exists(dir / "a.txt"));
  EXPECT_EQ(readFile(dir / "b.txt"), "data");
  writeFile(dir / "work/result/x", "1");
  ASSERT_TRUE(publish(dir / "work/result", dir / "final").ok());
  EXPECT_EQ(readFile(dir / "final/x"), "1");
  // Only the result folder moves; its parent stays behind, empty.
  EXPECT_EQ(testing::listNames(dir / "work"), std::vector<std::string>{});
}

TEST(Publish, OtherFailuresAreNotAlreadyExists) {
  Scratch dir;
  // The missing source makes the rename fail with ENOENT, which must stay distinguishable from a
  // taken name.
  Status s = publish(dir / "missing", dir / "target");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kSystem);
}

TEST(DiskFree, MatchesWhatTheUserMayWrite) {
  Scratch dir;
  auto free = diskFree(dir.path());
  ASSERT_TRUE(free.ok()) << free.error().text();
  struct statvfs info;
  ASSERT_EQ(statvfs(dir.path().c_str(), &info), 0);
  EXPECT_GT(*free, 0u);
  // Free space can change between the two calls, so the checks use a whole number of fragments and
  // the volume's total size as bounds, not equality.
  EXPECT_EQ(*free % info.f_frsize, 0u);
  EXPECT_LE(*free, uint64_t(info.f_blocks) * info.f_frsize);
  EXPECT_FALSE(diskFree(dir / "missing").ok());
}

}  // namespace
}  // namespace tovrix
