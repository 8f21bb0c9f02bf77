#include "sys/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "sys/file.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::Scratch;

TEST(Walk, FolderFirstThenNamesInByteOrderWithoutFollowingLinks) {
  Scratch dir;
  testing::makeFiles(dir, {"b/", "b/z", "B", "a", "b/c/", "b/c/d", "l@b"});
  std::vector<std::string> seen;
  Status walked = walkTree(Context::background(), dir.path(), [&](const WalkEntry& entry) -> Status {
    std::string name = entry.path.substr(dir.path().size());
    seen.push_back(name + (entry.folder ? " folder" : entry.regular ? " file" : " other"));
    return Status();
  });
  ASSERT_TRUE(walked.ok()) << walked.text();
  EXPECT_EQ(seen, (std::vector<std::string>{" folder", "/B file", "/a file", "/b folder", "/b/c folder",
                                            "/b/c/d file", "/b/z file", "/l other"}));
}

TEST(Walk, StopsAtTheFirstErrorAndAtCancellation) {
  Scratch dir;
  testing::makeFiles(dir, {"a", "b", "c"});
  int visits = 0;
  Status stopped = walkTree(Context::background(), dir.path(), [&](const WalkEntry& entry) -> Status {
    ++visits;
    if (entry.path.ends_with("/b")) return Error::user("stop");
    return Status();
  });
  EXPECT_EQ(stopped.text(), "stop");
  EXPECT_EQ(visits, 3);

  auto [ctx, cancel] = Context::withCancel(Context::background());
  visits = 0;
  Status cancelled = walkTree(ctx, dir.path(), [&, cancel = cancel](const WalkEntry&) -> Status {
    ++visits;
    cancel();
    return Status();
  });
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(visits, 1);
}

TEST(Walk, Removals) {
  Scratch dir;
  testing::makeFiles(dir, {"f", "empty/", "full/", "full/x", "l@full"});
  EXPECT_TRUE(removeFile(dir / "f").ok());
  EXPECT_TRUE(removeFile(dir / "l").ok()) << "the link, not its target";
  EXPECT_TRUE(testing::exists(dir / "full/x"));
  EXPECT_EQ(removeFile(dir / "f").text(), "找不到文件或文件夹：" + dir / "f");
  EXPECT_TRUE(removeEmptyFolder(dir / "empty"));
  EXPECT_FALSE(removeEmptyFolder(dir / "full"));
  EXPECT_EQ(testing::listNames(dir.path()), std::vector<std::string>{"full"});
}

TEST(Walk, TreeRemovalOpensClosedFoldersAndNeverFollowsLinks) {
  Scratch dir;
  Scratch outside;
  testing::makeFiles(outside, {"kept/", "kept/file"});
  testing::makeFiles(dir, {"tree/", "tree/a", "tree/to-folder@" + outside.path() + "/kept",
                           "tree/to-file@" + outside.path() + "/kept/file", "tree/none/", "tree/none/x",
                           "tree/unreadable/", "tree/unreadable/y", "tree/unwritable/", "tree/unwritable/z",
                           "link@" + outside.path() + "/kept"});
  for (const auto& [folder, mode] :
       {std::pair{"tree/none", 0}, {"tree/unreadable", 0300}, {"tree/unwritable", 0500}}) {
    ASSERT_EQ(chmod((dir / folder).c_str(), mode_t(mode)), 0) << folder;
  }
  Status removed = removeTree(dir / "tree");
  EXPECT_TRUE(removed.ok()) << removed.text();
  EXPECT_TRUE(removeTree(dir / "link").ok());
  EXPECT_TRUE(removeTree(dir / "missing").ok());
  EXPECT_EQ(testing::listNames(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(testing::listNames(outside.path(), true), (std::vector<std::string>{"kept/", "kept/file"}));
  EXPECT_EQ(testing::readFile(outside / "kept/file"), "kept/file");
}

// Trees deeper than a path can name (a hostile archive, or a user's folder
// to pack) are walked and removed with one descriptor and no recursion.
TEST(Walk, ATreeTwentyThousandLevelsDeepIsWalkedAndRemoved) {
  constexpr int kLevels = 20000;
  Scratch dir;
  testing::makeFiles(dir, {"tree/", "tree/first", "tree/z/", "tree/z/last"});
  testing::makeDeepChain(dir / "tree", kLevels);
  int folders = 0, files = 0;
  size_t deepest = 0;
  std::string after_bottom;
  Status walked = walkTree(Context::background(), dir / "tree", [&](const WalkEntry& entry) -> Status {
    folders += entry.folder;
    files += entry.regular;
    deepest = std::max(deepest, entry.path.size());
    if (entry.regular && !after_bottom.empty() && after_bottom == "bottom") after_bottom = entry.path;
    if (entry.path.ends_with("/bottom")) after_bottom = "bottom";
    return Status();
  });
  ASSERT_TRUE(walked.ok()) << walked.text();
  EXPECT_EQ(folders, kLevels + 2);
  EXPECT_EQ(files, 3);
  EXPECT_EQ(deepest, (dir / "tree").size() + size_t(kLevels) * 2 + std::string("/bottom").size());
  EXPECT_EQ(after_bottom, dir / "tree/first") << "back up the chain to the folder it came from";

  Status removed = removeTree(dir / "tree");
  EXPECT_TRUE(removed.ok()) << removed.text();
  EXPECT_EQ(testing::listNames(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovrix
