// Inputs a careless or hostile user gives the command line: named pipes,
// sockets and devices in place of an archive or inside a folder to pack,
// and an empty password asked for on purpose. Every run is bounded by
// timeout(1), so a command that waits forever fails instead of hanging.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace tovrix {
namespace {

using testing::bindSocket;
using testing::listNames;
using testing::Outcome;
using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::writeFile;

constexpr const char* kNotRegular = "只能打开普通文件，管道、设备或套接字等特殊文件无法读取";



class Inputs : public ::testing::Test {
 protected:
  Outcome tovrix(const std::string& args, const std::string& input = "") {
    return testing::runTovrix(dir, args, input, "timeout -s KILL 60 ");
  }
  Scratch dir;
};

TEST_F(Inputs, SpecialFilesAreRefusedBeforeTheyAreOpened) {
  ASSERT_EQ(mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
  ASSERT_EQ(symlink("pipe.zip", (dir / "link.7z").c_str()), 0);
  bindSocket(dir / "socket.rar");
  ASSERT_EQ(symlink("/dev/zero", (dir / "zero.tar").c_str()), 0);
  for (const char* input : {"pipe.zip", "link.7z", "socket.rar", "zero.tar"}) {
    for (const char* command : {"extract", "list", "info", "group"}) {
      std::string args = std::string(command) + " " + input;
      Outcome o = tovrix(args);
      EXPECT_EQ(o.status, 1) << args;
      EXPECT_EQ(o.out, "") << args;
      EXPECT_TRUE(o.err.ends_with(std::string(input) + "：" + kNotRegular + "\n")) << args << ": " << o.err;
    }
  }
  EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"link.7z", "pipe.zip", "socket.rar", "stderr",
                                                             "stdin", "stdout", "zero.tar"}));
}

// A missing file and a folder in place of an archive are named as such by
// every command that reads an archive, never with the general failure.
TEST_F(Inputs, MissingFilesAndFoldersAreNamed) {
  ASSERT_EQ(mkdir((dir / "folder.zip").c_str(), 0755), 0);
  const struct {
    const char* input;
    std::string sentence;
  } cases[] = {
      {"missing.zip", "找不到文件或文件夹：" + dir / "missing.zip"},
      {"folder.zip", "这是一个文件夹，请选择要解压的压缩包"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"extract", "list"}) {
      std::string args = std::string(command) + " " + c.input;
      Outcome o = tovrix(args);
      EXPECT_EQ(o.status, 1) << args;
      EXPECT_EQ(o.out, "") << args;
      EXPECT_TRUE(o.err.ends_with(std::string(c.input) + "：" + c.sentence + "\n")) << args << ": " << o.err;
    }
  }
}

TEST_F(Inputs, FoldersHoldingSpecialFilesAreNotPacked) {
  writeFile(dir / "box/a.txt", "a");
  writeFile(dir / "box/sub/b.txt", "b");
  ASSERT_EQ(mkfifo((dir / "box/sub/pipe").c_str(), 0600), 0);
  writeFile(dir / "sockets/a.txt", "a");
  bindSocket(dir / "sockets/s");
  ASSERT_EQ(mkfifo((dir / "lone").c_str(), 0600), 0);
  const struct {
    const char* args;
    std::string err;
  } cases[] = {
      {"pack box", "box：文件夹中有管道、设备或套接字等特殊文件，无法压缩：sub/pipe\n"},
      {"pack -f 7z box", "box：文件夹中有管道、设备或套接字等特殊文件，无法压缩：sub/pipe\n"},
      {"pack sockets", "sockets：文件夹中有管道、设备或套接字等特殊文件，无法压缩：s\n"},
      {"pack lone", std::string("lone：") + kNotRegular + "\n"},
  };
  for (const auto& c : cases) {
    Outcome o = tovrix(c.args);
    EXPECT_EQ(o.status, 1) << c.args;
    EXPECT_EQ(o.err, c.err) << c.args;
    EXPECT_EQ(o.out, "") << c.args;
  }
  EXPECT_EQ(listNames(dir.path()),
            (std::vector<std::string>{"box", "lone", "sockets", "stderr", "stdin", "stdout"}));
}

TEST_F(Inputs, AnEmptyPasswordAskedForIsAUsageError) {
  writeFile(dir / "box/a.txt", "a");
  for (const char* args : {"pack -p box", "pack -f 7z -p box", "pack -p ''"}) {
    Outcome o = tovrix(args, "\n");
    EXPECT_EQ(o.status, 2) << args;
    EXPECT_NE(o.err.find("密码为空：不需要加密时请不要使用 -p"), std::string::npos) << args << ": " << o.err;
    EXPECT_EQ(o.out, "") << args;
  }
  EXPECT_EQ(listNames(dir.path()), (std::vector<std::string>{"box", "stderr", "stdin", "stdout"}));
  // Without -p there is no password, and that is no error.
  Outcome plain = tovrix("pack box");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, dir / "box.zip\n");
}

}  // namespace
}  // namespace tovrix
