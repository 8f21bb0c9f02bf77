// Saved passwords tried for archives that need one: the right one of five
// found in the book's order with one cheap engine run per candidate, never
// an extraction per password, and never a password in an engine's
// arguments or environment.
#include "engine/saved_passwords.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/messages.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

const std::vector<std::string> kBook = {"www.first.example", "second shop", "third 密码", "fourth", "fifth"};
const std::string kRight = "third 密码";

// One engine run as the stand-in saw it: the command word, the arguments
// and the environment, read from its own /proc entry as it started.
struct Run {
  std::string command;
  std::vector<std::string> args;
  std::string environment;
};

// An engine that logs each run's /proc/PID/cmdline and environ, then
// becomes the real engine in the same process.
class LoggingEngine {
 public:
  explicit LoggingEngine(const Scratch& dir) : dir_(dir) {
    writeFile(dir / "engine", "#!/bin/sh\n"
                              "tr '\\0' '\\n' < /proc/$$/cmdline > " + quote(dir / "run.tmp") + "\n"
                              "printf '%s\\n' --environ-- >> " + quote(dir / "run.tmp") + "\n"
                              "tr '\\0' '\\n' < /proc/$$/environ >> " + quote(dir / "run.tmp") + "\n"
                              "printf '%s\\n' --end-- >> " + quote(dir / "run.tmp") + "\n"
                              "cat " + quote(dir / "run.tmp") + " >> " + quote(dir / "runs") + "\n"
                              "exec " + quote(testing::realEnginePath()) + " \"$@\"\n");
    sh("chmod +x " + quote(dir / "engine"));
  }
  Engine engine() const { return Engine{dir_ / "engine"}; }
  // The runs so far; the format check (`i`) an unreadable RAR listing
  // makes is left out.
  std::vector<Run> runs() const {
    std::vector<Run> all;
    std::istringstream lines(readFile(dir_ / "runs"));
    std::string line;
    Run run;
    int field = 0;
    bool environment = false;
    while (std::getline(lines, line)) {
      if (line == "--end--") {
        if (run.command != "i") all.push_back(run);
        run = Run{};
        field = 0;
        environment = false;
      } else if (line == "--environ--") {
        environment = true;
      } else if (environment) {
        run.environment += line + "\n";
      } else {
        // /bin/sh, the script, then the engine's own arguments
        if (field == 2) run.command = line;
        if (field > 2) run.args.push_back(line);
        ++field;
      }
    }
    return all;
  }
  std::string commands() const {
    std::string out;
    for (const auto& run : runs()) out += run.command;
    return out;
  }

 private:
  const Scratch& dir_;
};

// One archive needing the third saved password, how it is made and what
// the trying must cost.
struct Locked {
  const char* name;
  const char* file;
  std::string make;        // the shell command that makes `file` in the folder (empty: the RAR fixture)
  std::string password;    // the right password
  const char* commands;    // the engine's runs for a job: one letter per run
  bool tests_small_entry;  // the candidates are checked with a test of small.txt
};

void PrintTo(const Locked& c, std::ostream* out) { *out << c.name; }

std::vector<Locked> lockedCases() {
  const std::string engine = quote(testing::realEnginePath());
  const std::string p = quote("-p" + kRight);
  // The engine takes only printable ASCII for ZIP passwords.
  const std::string ascii = "third.shop";
  return {
      // Encrypted headers: a listing per candidate until the third lists
      // it, then that listing serves the job.
      {"SevenZipEncryptedHeaders", "he.7z", engine + " a -t7z -mhe=on " + p + " he.7z small.txt big.bin >/dev/null",
       kRight, "llllx", false},
      // (tests/fixtures/rar/secret.rar, under a name that holds no password)
      {"Rar5EncryptedHeaders", "headers.rar", "", "secret", "llllx", false},
      // Encrypted entries: one listing, a test of the smallest entry per
      // candidate, one extraction; a 7Z's headers are read without the engine.
      {"ZipAes", "aes.zip", engine + " a -tzip -mem=AES256 -p" + ascii + " aes.zip small.txt big.bin >/dev/null",
       ascii, "ltttx", true},
      {"SevenZipEncryptedEntries", "e.7z", engine + " a -t7z " + p + " e.7z small.txt big.bin >/dev/null", kRight,
       "tttx", true},
  };
}

class SavedPasswords : public ::testing::TestWithParam<Locked> {
 protected:
  void SetUp() override {
    writeFile(dir / "src/small.txt", "hello\n");
    writeFile(dir / "src/big.bin", testing::sampleBytes(300000));
    const Locked& c = GetParam();
    if (c.make.empty()) {
      sh("cp " + quote(std::string(TOVRIX_TEST_DATA) + "/fixtures/rar/secret.rar") + " " + quote(dir / c.file));
    } else {
      sh("cd " + quote(dir / "src") + " && " + c.make + " && mv " + quote(c.file) + " " + quote(dir / c.file));
    }
    writeFile(dir / "out/.keep", "");
    book = testing::MemoryBook(bookWith(c.password));
  }
  // The book of five with the right password third.
  static std::vector<std::string> bookWith(const std::string& right) {
    std::vector<std::string> out = kBook;
    out[2] = right;
    return out;
  }
  Job job() {
    Job j;
    j.file = dir / GetParam().file;
    j.folder = dir / "out";
    j.saved = &book;
    j.keepFolder = true;  // the RAR's lone note.txt stays in its folder
    return j;
  }
  // No password of the book in any engine's arguments or environment.
  void expectNoPasswordInRuns() {
    for (const auto& run : engine.runs()) {
      for (const auto& password : bookWith(GetParam().password)) {
        for (const auto& arg : run.args) EXPECT_EQ(arg.find(password), std::string::npos) << run.command << " " << arg;
        EXPECT_EQ(run.environment.find(password), std::string::npos) << run.command;
      }
    }
  }
  Scratch dir;
  LoggingEngine engine{dir};
  testing::MemoryBook book;
};

TEST_P(SavedPasswords, TheThirdOfFiveOpensTheArchiveWithOneCheapRunEach) {
  const Locked& c = GetParam();
  auto published = engine.engine().execute(Context::background(), nullptr, job());
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_EQ(engine.commands(), c.commands);
  if (c.tests_small_entry) {
    for (const auto& run : engine.runs()) {
      if (run.command == "t") {
        EXPECT_EQ(run.args.back(), "small.txt") << "only the smallest encrypted entry";
      }
    }
  }
  std::vector<std::string> after = bookWith(c.password);
  after.erase(after.begin() + 2);
  after.insert(after.begin(), c.password);
  EXPECT_EQ(book.passwords(), after) << "the password that worked comes first";
  expectNoPasswordInRuns();
  if (c.make.empty()) {
    EXPECT_EQ(readFile(*published + "/note.txt"), "The password of this archive is secret.\n");
  } else {
    EXPECT_EQ(readFile(*published + "/small.txt"), "hello\n");
    EXPECT_EQ(readFile(*published + "/big.bin"), testing::sampleBytes(300000));
  }

  // Found again, now first in line: one candidate only.
  sh("rm -rf " + quote(*published) + " && rm -f " + quote(dir / "runs"));
  ASSERT_TRUE(engine.engine().execute(Context::background(), nullptr, job()).ok());
  std::string again = c.tests_small_entry ? "ltx" : "llx";
  if (c.commands[0] != 'l') again.erase(0, 1);  // listed without the engine
  EXPECT_EQ(engine.commands(), again);
}

TEST_P(SavedPasswords, ATypedPasswordIsNeverReplaced) {
  Job wrong = job();
  wrong.password = "typed but wrong";
  auto published = engine.engine().execute(Context::background(), nullptr, wrong);
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().text(), msg::kCheckPassword);
  for (const auto& run : engine.runs()) EXPECT_NE(run.command, "t") << "nothing tried for a typed password";
  EXPECT_EQ(engine.runs().size() <= 2u, true) << engine.commands();
  EXPECT_EQ(book.passwords(), bookWith(GetParam().password)) << "the book's order stays";
  EXPECT_EQ(testing::listNames(dir / "out"), std::vector<std::string>{".keep"});
}

TEST_P(SavedPasswords, WithoutTheRightOneTheUserIsAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> passwords;
    bool fail;
  } cases[] = {{"none fits", {"a", "b", "c", "d", "e"}, false},
               {"empty book", {}, false},
               {"keyring unavailable", {"a"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemoryBook other(c.passwords);
    other.fail = c.fail;
    Job j = job();
    j.saved = &other;
    auto published = engine.engine().execute(Context::background(), nullptr, j);
    ASSERT_FALSE(published.ok());
    EXPECT_EQ(published.error().text(), msg::kPasswordNeeded);
    EXPECT_EQ(other.passwords(), c.passwords);
  }
  // Off (no book given), nothing is tried at all.
  sh("rm -f " + quote(dir / "runs"));
  Job off = job();
  off.saved = nullptr;
  auto published = engine.engine().execute(Context::background(), nullptr, off);
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().text(), msg::kPasswordNeeded);
  // Only the listing, if the engine lists this archive at all.
  EXPECT_EQ(engine.commands(), GetParam().commands[0] == 'l' ? "l" : "");
  EXPECT_EQ(testing::listNames(dir / "out"), std::vector<std::string>{".keep"});
}

TEST_P(SavedPasswords, TheSummarySaysASavedOneFitsAndLeavesTheOrder) {
  bool used = false;
  auto info = archiveInfoTryingSaved(engine.engine(), Context::background(), job().file, &book, &used);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_TRUE(used);
  EXPECT_TRUE(info->encrypted);
  EXPECT_EQ(info->count, GetParam().make.empty() ? 1 : 2);
  EXPECT_EQ(book.passwords(), bookWith(GetParam().password));

  testing::MemoryBook none({"x", "y"});
  info = archiveInfoTryingSaved(engine.engine(), Context::background(), job().file, &none, &used);
  EXPECT_FALSE(used);
  if (GetParam().tests_small_entry) {
    EXPECT_TRUE(info.ok() && info->encrypted);
  } else {
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().text(), msg::kPasswordNeeded);
  }
  expectNoPasswordInRuns();
}

INSTANTIATE_TEST_SUITE_P(Archives, SavedPasswords, ::testing::ValuesIn(lockedCases()),
                         [](const ::testing::TestParamInfo<Locked>& info) { return std::string(info.param.name); });

// A ZipCrypto ZIP is extracted in-process; the candidates are still checked
// by a test of the one small entry.
TEST(SavedPasswordsZipCrypto, TheInProcessExtractorUsesTheOneFound) {
  Scratch dir;
  LoggingEngine engine(dir);
  writeFile(dir / "src/small.txt", "hello\n");
  writeFile(dir / "src/big.bin", testing::sampleBytes(300000));
  sh("cd " + quote(dir / "src") + " && zip -q -P third ../legacy.zip small.txt big.bin");
  writeFile(dir / "out/.keep", "");
  testing::MemoryBook book({"one", "two", "third", "four", "five"});
  Job job;
  job.file = dir / "legacy.zip";
  job.folder = dir / "out";
  job.saved = &book;
  auto published = engine.engine().execute(Context::background(), nullptr, job);
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_EQ(engine.commands(), "ttt");
  EXPECT_EQ(readFile(*published + "/big.bin"), testing::sampleBytes(300000));
  EXPECT_EQ(book.passwords().front(), "third");
}

// The contents view of an archive with encrypted headers.
TEST(SavedPasswordsView, ListsEncryptedHeadersWithTheOneThatFits) {
  Scratch dir;
  sh("cp " + quote(std::string(TOVRIX_TEST_DATA) + "/fixtures/rar/secret.rar") + " " + quote(dir / "secret.rar"));
  testing::MemoryBook book({"a", "b", "secret"});
  Listing listing;
  Status viewed = inspectTryingSaved(testing::realEngine(), Context::background(), dir / "secret.rar", &book, &listing);
  ASSERT_TRUE(viewed.ok()) << viewed.error().text();
  ASSERT_EQ(listing.rows.size(), 1u);
  EXPECT_EQ(listing.rows[0].name, "note.txt");
  EXPECT_EQ(book.passwords().front(), "secret");
  viewed = inspectTryingSaved(testing::realEngine(), Context::background(), dir / "secret.rar", nullptr, &listing);
  ASSERT_FALSE(viewed.ok());
  EXPECT_EQ(viewed.error().text(), msg::kPasswordNeeded);
}

}  // namespace
}  // namespace tovrix
