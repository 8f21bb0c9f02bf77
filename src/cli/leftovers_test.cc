// What a job leaves when it is stopped from outside: by a signal that ends
// the terminal, or by SIGKILL, which no cleanup can follow. The engine child
// must die with tovrix, and what a killed job left in a destination is
// removed by the next job there, while a running job's folders stay.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "sys/file.h"
#include "test_support.h"

extern char** environ;

namespace tovrix {
namespace {

using testing::listNames;
using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

// The bound that keeps a faulty build from hanging the suite; no test
// depends on how fast anything is.
constexpr auto kBound = std::chrono::seconds(60);

// The parent id and the state letter of a process, from /proc; nothing when
// it is gone.
struct ProcState {
  pid_t parent = 0;
  char state = 0;
};
std::optional<ProcState> procState(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  ProcState out;
  out.state = stat[close + 2];
  out.parent = pid_t(std::stol(stat.substr(close + 4)));
  return out;
}

// The first argument of a process: the engine's command letter.
std::string commandOf(pid_t pid) {
  std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  size_t first = cmdline.find('\0');
  if (first == std::string::npos) return "";
  return cmdline.substr(first + 1, cmdline.find('\0', first + 1) - first - 1);
}

// A child of `parent` that runs the engine command `command`; 0 when none.
pid_t engineChild(pid_t parent, const std::string& command) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (struct dirent* ent = readdir(proc)) {
    pid_t pid = pid_t(atol(ent->d_name));
    if (pid <= 0) continue;
    auto state = procState(pid);
    if (state && state->parent == parent && commandOf(pid) == command) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

// Gone, or a zombie nobody reaps (no process reaps in some containers).
bool processGone(pid_t pid) {
  auto state = procState(pid);
  return !state || state->state == 'Z' || state->state == 'X';
}

bool waitUntilGone(pid_t pid) {
  auto give_up = std::chrono::steady_clock::now() + kBound;
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A tovrix started in the background, with its engine held still: the
// engine child is stopped with SIGSTOP the moment it appears, so the job is
// caught in the middle of its extraction. The destructor ends whatever is
// left of both.
class HeldJob {
 public:
  HeldJob(const std::vector<std::string>& args, const std::string& output) {
    std::string binary = testing::tovrixBinary();
    std::vector<char*> argv{binary.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (output + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    auto give_up = std::chrono::steady_clock::now() + kBound;
    while (engine_ == 0 && std::chrono::steady_clock::now() < give_up) {
      engine_ = engineChild(pid_, "x");
      if (engine_ > 0) {
        kill(engine_, SIGSTOP);
        break;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
    }
  }
  ~HeldJob() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (engine_ > 0 && !processGone(engine_)) kill(engine_, SIGKILL);
  }
  HeldJob(const HeldJob&) = delete;
  HeldJob& operator=(const HeldJob&) = delete;

  bool held() const { return pid_ > 0 && engine_ > 0; }
  pid_t engine() const { return engine_; }
  void signal(int sig) { kill(pid_, sig); }
  void resumeEngine() { kill(engine_, SIGCONT); }
  // tovrix's exit status (128 + the signal when one ended it); -1 when it
  // is still running after the bound.
  int exitStatus() {
    auto give_up = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  pid_t engine_ = 0;
};

class Leftovers : public ::testing::Test {
 protected:
  // A 7z archive the engine itself extracts, large enough that its engine
  // child can be caught while it writes.
  static void SetUpTestSuite() {
    archive_dir_ = new Scratch();
    for (int i = 0; i < 4; ++i) {
      writeFile(*archive_dir_ / ("data/part" + std::to_string(i)),
                testing::sampleBytes(size_t(16) << 20, uint32_t(i + 1)));
    }
    sh("cd " + quote(archive_dir_->path() + "/data") + " && " + quote(testing::realEnginePath()) +
       " a -t7z -mx=1 ../data.7z . > /dev/null");
  }
  static void TearDownTestSuite() {
    delete archive_dir_;
    archive_dir_ = nullptr;
  }
  static std::string archive() { return *archive_dir_ / "data.7z"; }
  static std::string original() { return *archive_dir_ / "data"; }

  // Names in the destination that are work folders of a job.
  std::vector<std::string> workFolders() const {
    std::vector<std::string> out;
    for (const auto& name : listNames(dest())) {
      if (name.starts_with(".tovrix-")) out.push_back(name);
    }
    return out;
  }
  std::string dest() const { return dir / "dest"; }
  int runTovrix(const std::string& args) {
    return testing::shStatus("cd " + quote(dir.path()) + " && timeout -s KILL 120 " +
                             quote(testing::tovrixBinary()) + " " + args + " < /dev/null > out 2> err");
  }
  void expectSameTree(const std::string& extracted) {
    EXPECT_EQ(testing::shStatus("diff -r " + quote(original()) + " " + quote(extracted)), 0) << extracted;
  }

  Scratch dir;
  static Scratch* archive_dir_;
};
Scratch* Leftovers::archive_dir_ = nullptr;

TEST_F(Leftovers, TerminalSignalsCancelLikeTermination) {
  for (int sig : {SIGHUP, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    sh("rm -rf " + quote(dest()));
    writeFile(dest() + "/.keep", "");
    HeldJob job({"extract", "-o", dest(), archive()}, dir / "out");
    ASSERT_TRUE(job.held()) << "the job ended before its engine was caught";
    job.signal(sig);
    EXPECT_EQ(job.exitStatus(), 130);
    EXPECT_TRUE(waitUntilGone(job.engine())) << "the engine outlived the cancelled job";
    EXPECT_EQ(listNames(dest()), std::vector<std::string>{".keep"});
  }
}

TEST_F(Leftovers, EngineDiesWithAKilledJobAndTheNextJobRemovesWhatItLeft) {
  writeFile(dest() + "/.keep", "");
  {
    HeldJob job({"extract", "-o", dest(), archive()}, dir / "out");
    ASSERT_TRUE(job.held()) << "the job ended before its engine was caught";
    ASSERT_EQ(workFolders().size(), 1u);
    job.signal(SIGKILL);
    EXPECT_EQ(job.exitStatus(), 128 + SIGKILL);
    EXPECT_TRUE(waitUntilGone(job.engine())) << "the engine outlived tovrix";
  }
  ASSERT_EQ(workFolders().size(), 1u) << "SIGKILL allows no cleanup";

  ASSERT_EQ(runTovrix("extract -o dest " + quote(archive())), 0) << readFile(dir / "err");
  EXPECT_EQ(readFile(dir / "out"), dest() + "/data\n");
  EXPECT_EQ(listNames(dest()), (std::vector<std::string>{".keep", "data"}));
  expectSameTree(dest() + "/data");
}

TEST_F(Leftovers, ARunningJobsWorkFolderIsLeftAlone) {
  writeFile(dir / "small/one.txt", "one");
  sh("cd " + quote(dir / "small") + " && zip -qr ../small.zip .");
  sh("mkdir -p " + quote(dest()));
  HeldJob job({"extract", "-o", dest(), archive()}, dir / "first");
  ASSERT_TRUE(job.held()) << "the job ended before its engine was caught";
  std::vector<std::string> running = workFolders();
  ASSERT_EQ(running.size(), 1u);

  ASSERT_EQ(runTovrix("extract -o dest small.zip"), 0) << readFile(dir / "err");
  EXPECT_EQ(workFolders(), running) << "the running job's folder was touched";

  job.resumeEngine();
  EXPECT_EQ(job.exitStatus(), 0) << readFile(dir / "first.err");
  EXPECT_EQ(listNames(dest()), (std::vector<std::string>{"data", "one.txt"}));
  expectSameTree(dest() + "/data");
  EXPECT_EQ(readFile(dest() + "/one.txt"), "one");
}

TEST_F(Leftovers, InspectionRemovesAbandonedViewFoldersAndKeepsHeldOnes) {
  std::string temp = dir / "tmp";
  sh("mkdir -p " + quote(temp));
  std::string view = testing::abandonedTempFolder(temp, "tovrix-view-", [](const std::string& path) {
    writeFile(path + "/film.iso", "partial");
  });
  std::string tar = testing::abandonedTempFolder(temp, "tovrix-tar-", [](const std::string& path) {
    writeFile(path + "/part.tar", "partial");
  });
  ASSERT_FALSE(view.empty() || tar.empty());
  writeFile(temp + "/tovrix-view-12/film.iso", "the user's, made by hand");
  writeFile(temp + "/tovrix-viewer/mine", "not ours");
  auto held = TempFolder::create(temp, "tovrix-view-");
  ASSERT_TRUE(held.ok()) << held.error().text();
  writeFile(dir / "small/one.txt", "one");
  sh("cd " + quote(dir / "small") + " && zip -qr ../small.zip .");
  ASSERT_EQ(testing::shStatus("cd " + quote(dir.path()) + " && TMPDIR=" + quote(temp) + " " +
                              quote(testing::tovrixBinary()) + " list small.zip > out 2> err"),
            0)
      << readFile(dir / "err");
  std::vector<std::string> expected = {std::string(held->path().substr(temp.size() + 1)), "tovrix-view-12",
                                       "tovrix-viewer"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listNames(temp), expected);
}

// A killed job's work folder 20,000 levels deep (a hostile archive makes
// one before it fails) is swept by the next job into that destination, an
// ordinary ZIP and a pack alike, without a crash.
TEST_F(Leftovers, ADeepLeftoverIsSweptByTheNextJob) {
  writeFile(dir / "small/one.txt", "one");
  sh("cd " + quote(dir / "small") + " && zip -qr ../small.zip .");
  for (const char* job : {"extract -o dest small.zip", "pack -o dest small"}) {
    SCOPED_TRACE(job);
    sh("rm -rf " + quote(dest()) + " && mkdir " + quote(dest()));
    std::string deep = testing::abandonedTempFolder(dest(), ".tovrix-", [](const std::string& path) {
      ::mkdir((path + "/result").c_str(), 0700);
      testing::makeDeepChain(path + "/result", 20000);
    });
    ASSERT_FALSE(deep.empty());
    ASSERT_EQ(runTovrix(job), 0) << readFile(dir / "err");
    EXPECT_EQ(workFolders(), std::vector<std::string>{}) << "the leftover was not swept";
    EXPECT_EQ(listNames(dest()).size(), 1u);
  }
  EXPECT_TRUE(testing::exists(dest() + "/small.zip"));
}

// Folders that only carry our names are the user's: a folder of notes named
// ".tovrix-42", packed where it lies, and a result published as ".tovrix-7"
// from ".tovrix-7.zip" both outlive the next jobs there.
TEST_F(Leftovers, FoldersWithOurNamesThatWeDidNotLeaveStay) {
  writeFile(dir / ".tovrix-42/notes.txt", "notes");
  ASSERT_EQ(runTovrix("pack .tovrix-42"), 0) << readFile(dir / "err");
  EXPECT_EQ(readFile(dir / ".tovrix-42/notes.txt"), "notes");
  EXPECT_TRUE(testing::exists(dir / ".tovrix-42.zip"));

  // Two files each, so that each result is published as a folder.
  writeFile(dir / "src/seven.txt", "seven");
  writeFile(dir / "src/eight.txt", "eight");
  sh("cd " + quote(dir / "src") + " && zip -q ../.tovrix-7.zip seven.txt eight.txt && zip -q ../other.zip seven.txt eight.txt");
  ASSERT_EQ(runTovrix("extract -o dest .tovrix-7.zip"), 0) << readFile(dir / "err");
  EXPECT_EQ(readFile(dir / "out"), dest() + "/.tovrix-7\n");
  ASSERT_EQ(runTovrix("extract -o dest other.zip"), 0) << readFile(dir / "err");
  EXPECT_EQ(readFile(dest() + "/.tovrix-7/seven.txt"), "seven");
  EXPECT_EQ(listNames(dest()), (std::vector<std::string>{".tovrix-7", "other"}));
  // The user's folder in the destination, beside a job's own leftover.
  writeFile(dest() + "/.tovrix-input-3/mine.txt", "mine");
  std::string left = testing::abandonedTempFolder(dest(), ".tovrix-input-");
  ASSERT_FALSE(left.empty());
  ASSERT_EQ(runTovrix("extract -o dest other.zip"), 0) << readFile(dir / "err");
  EXPECT_EQ(readFile(dest() + "/.tovrix-input-3/mine.txt"), "mine");
  EXPECT_FALSE(testing::exists(left));
  EXPECT_EQ(readFile(dest() + "/.tovrix-7/seven.txt"), "seven");
}

}  // namespace
}  // namespace tovrix
