// What the system says reaches the user as Chinese sentences: a file that
// stands where a folder must be, on every route that meets it, names the
// path after the sentence and never the system's English.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace tovrix {
namespace {

using testing::listNames;
using testing::Outcome;
using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

constexpr const char* kNotAFolder = "路径中应为文件夹的位置是一个文件";

class SystemText : public ::testing::Test {
 protected:
  Outcome tovrix(const std::string& args) { return testing::runTovrix(dir, args); }
  Scratch dir;
};

// Archives with a file `a` and then an entry inside `a`: GNU tar, bsdtar
// and unzip refuse them the same way.
TEST_F(SystemText, AFileInAFoldersWayIsSaidInChinese) {
  writeFile(dir / "one/a", "x");
  writeFile(dir / "two/a/b", "y");
  sh("cd " + quote(dir.path()) + " && tar cf t.tar -C one a && tar rf t.tar -C two a/b && gzip -k t.tar && xz -k t.tar");
  // A ZIP with a link goes to the extractor for links.
  sh("cd " + quote(dir / "one") + " && ln -s a l && zip -qy ../links.zip a l && cd ../two && zip -q ../links.zip a/b");
  for (const char* archive : {"t.tar.gz", "t.tar.xz", "t.tar", "links.zip"}) {
    SCOPED_TRACE(archive);
    sh("rm -rf " + quote(dir / "dest") + " && mkdir " + quote(dir / "dest"));
    Outcome o = tovrix(std::string("extract -o dest ") + archive);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(kNotAFolder), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Not a directory"), std::string::npos) << o.err;
    EXPECT_EQ(listNames(dir / "dest"), std::vector<std::string>{}) << "nothing left behind";
  }
}

// A destination that is a file or a named pipe, for extracting and packing.
TEST_F(SystemText, ADestinationThatIsNoFolderIsSaidInChinese) {
  writeFile(dir / "src/a.txt", "a");
  sh("cd " + quote(dir / "src") + " && zip -q ../a.zip a.txt");
  writeFile(dir / "file", "not a folder");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const char* destination : {"file", "pipe"}) {
    for (const char* job : {"extract -o %s a.zip", "pack -o %s src"}) {
      std::string args = job;
      args.replace(args.find("%s"), 2, destination);
      SCOPED_TRACE(args);
      Outcome o = tovrix(args);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, std::string(destination) + "：" + kNotAFolder + "：" + dir / destination + "\n");
    }
  }
  EXPECT_EQ(readFile(dir / "file"), "not a folder");
}

}  // namespace
}  // namespace tovrix
