// `--saved-passwords` from the command line, with the book in GNOME Keyring
// on a private session bus and the program's engine a stand-in that logs
// its own /proc command line before it becomes the real engine.
#include <gtest/gtest.h>

#include <sstream>

#include "sys/keyring.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

class SavedPasswordsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session.ready()) GTEST_SKIP() << session.why();
    // A copy of the program with the logging engine beside it.
    sh("mkdir -p " + quote(dir / "bin/engine") + " && cp " + quote(testing::tovrixBinary()) + " " +
       quote(dir / "bin/tovrix"));
    writeFile(dir / "bin/engine/7zz", "#!/bin/sh\n"
                                      "{ tr '\\0' ' ' < /proc/$$/cmdline; echo; } >> " + quote(dir / "runs") + "\n"
                                      "exec " + quote(testing::realEnginePath()) + " \"$@\"\n");
    sh("chmod +x " + quote(dir / "bin/engine/7zz"));
    sh("cp " + quote(std::string(TOVRIX_TEST_DATA) + "/fixtures/rar/secret.rar") + " " + quote(dir / "headers.rar"));
    for (const char* password : {"fifth", "fourth", "secret", "second", "first"}) ASSERT_TRUE(keyring.add(password).ok());
  }
  std::string commandWords() {
    std::string words;
    std::istringstream lines(readFile(dir / "runs"));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string shell, script, word;
      fields >> shell >> script >> word;
      if (word != "i") words += word;  // the format check of a RAR that failed to list
    }
    return words;
  }
  testing::PrivateSession session{true};
  Scratch dir;
  Keyring keyring;
};

TEST_F(SavedPasswordsCommand, ExtractAndListTryTheBookOnlyWhenAsked) {
  // Off by default: asked for the password, nothing tried.
  testing::Outcome off{testing::shStatus("cd " + quote(dir.path()) + " && " + quote(dir / "bin/tovrix") +
                                           " extract headers.rar </dev/null >out 2>err"),
                         readFile(dir / "out"), readFile(dir / "err")};
  EXPECT_EQ(off.status, 1);
  EXPECT_EQ(off.err, "headers.rar：请输入解压密码\n");
  EXPECT_EQ(commandWords(), "l");

  sh("rm -f " + quote(dir / "runs"));
  int status = testing::shStatus("cd " + quote(dir.path()) + " && " + quote(dir / "bin/tovrix") +
                                 " extract --keep-folder --saved-passwords headers.rar </dev/null >out 2>err");
  EXPECT_EQ(status, 0) << readFile(dir / "err");
  EXPECT_EQ(readFile(dir / "headers/note.txt"), "The password of this archive is secret.\n");
  EXPECT_EQ(commandWords(), "llllx") << "a listing per password up to the third, one extraction";
  auto book = keyring.list();
  ASSERT_TRUE(book.ok());
  EXPECT_EQ(book->items(), (std::vector<std::string>{"secret", "first", "second", "fourth", "fifth"}));
  // The logged runs are the engines' own command lines, read from /proc.
  std::string runs = readFile(dir / "runs");
  for (const char* password : {"first", "second", "secret", "fourth", "fifth"}) {
    EXPECT_EQ(runs.find(password), std::string::npos) << password << " in " << runs;
  }

  sh("rm -f " + quote(dir / "runs"));
  status = testing::shStatus("cd " + quote(dir.path()) + " && " + quote(dir / "bin/tovrix") +
                             " list --saved-passwords headers.rar </dev/null >out 2>err");
  EXPECT_EQ(status, 0) << readFile(dir / "err");
  EXPECT_NE(readFile(dir / "out").find("note.txt"), std::string::npos);
  EXPECT_EQ(commandWords(), "ll") << "the one that worked last is tried first";
}

TEST(SavedPasswordsCommandWithoutKeyring, TheJobAsksAsBefore) {
  testing::PrivateSession session(false);
  if (!session.ready()) GTEST_SKIP() << session.why();
  Scratch dir;
  sh("cp " + quote(std::string(TOVRIX_TEST_DATA) + "/fixtures/rar/secret.rar") + " " + quote(dir / "headers.rar"));
  int status = testing::shStatus("cd " + quote(dir.path()) + " && " + quote(testing::tovrixBinary()) +
                                 " extract --saved-passwords headers.rar </dev/null >out 2>err");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(readFile(dir / "err"), "headers.rar：请输入解压密码\n");
}

}  // namespace
}  // namespace tovrix
