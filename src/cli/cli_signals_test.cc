// SIGINT and SIGTERM sent to a running tovrix at random moments: the run
// ends as interrupted and leaves the destination, the sources and the
// temporary folder as they were, unless the job had already published its
// whole result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "test_support.h"

extern char** environ;

namespace tovrix {
namespace {

namespace fs = std::filesystem;
using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

constexpr int kExitInterrupted = 130;
constexpr int kMoments = 16;

// Starts tovrix with `args` in `folder`, its standard output in `out`.
pid_t startTovrix(const std::string& folder, const std::vector<std::string>& args, const std::string& out) {
  std::string binary = testing::tovrixBinary();
  std::vector<char*> argv = {binary.data()};
  std::vector<std::string> copies = args;
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addchdir_np(&files, folder.c_str());
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, binary.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  return rc == 0 ? pid : -1;
}

// The paths a run printed, one a line.
std::vector<std::string> printedPaths(const std::string& out) {
  std::vector<std::string> paths;
  std::istringstream in(readFile(out));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) paths.push_back(line);
  }
  return paths;
}

uint32_t momentSeed() {
  if (const char* text = getenv("TOVRIX_CANCEL_SEED")) return uint32_t(std::strtoul(text, nullptr, 10));
  return std::random_device{}();
}

struct Command {
  std::vector<std::string> args;  // run in the scratch folder
  // A path inside each result printed that only a whole result holds;
  // null for a command that publishes nothing.
  const char* whole;
};

TEST(CommandLineSignals, InterruptAtRandomMomentsLeavesEverythingAsItWas) {
  Scratch dir;
  Scratch outputs;  // beside, not inside, the folders compared
  for (int i = 0; i < 5; ++i) {
    writeFile(dir / ("src/data/part" + std::to_string(i)), testing::sampleBytes(3 << 20, uint32_t(i + 1)));
  }
  sh("cd " + quote(dir / "src") + " && ln -s part0 data/first && 7zz a -bso0 -bsp0 -mx=1 data.7z data" +
     " && tar czf data.tar.gz data && zip -qr -0 data.zip data" +
     " && split -b 6M -d -a 1 --numeric-suffixes=1 data.zip data.zip.part && zip -q -0 bundle.zip data.7z" +
     " && rm data.zip && mkdir ../tmp");
  writeFile(dir / "dest/data/kept.txt", "was here before");
  testing::TempDirOverride temp(dir / "tmp");
  const std::string out = outputs / "stdout";
  const std::string dest = dir / "dest";
  const std::vector<std::string> before = testing::listTree(dir.path());
  const uint32_t seed = momentSeed();
  SCOPED_TRACE("TOVRIX_CANCEL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> fraction(0.0, 1.0);

  // An engine extraction, the in-process TAR extractor, a join, a nested
  // job, a pack and a contents view. Each archive holds the one folder
  // "data", which is published by itself (as "data (1)" beside the one there).
  const Command commands[] = {
      {{"extract", "-o", dest, "src/data.7z"}, "part4"},
      {{"extract", "-o", dest, "src/data.tar.gz"}, "part4"},
      {{"extract", "-o", dest, "src/data.zip.part1"}, "part4"},
      {{"extract", "--deep", "-o", dest, "src/bundle.zip"}, "part4"},
      {{"pack", "-o", dest, "-f", "7z", "-l", "1", "src/data/part0"}, ""},
      {{"list", "src/data.tar.gz"}, nullptr},
  };
  for (const Command& command : commands) {
    std::string label;
    for (const auto& arg : command.args) label += arg + " ";
    // A whole run gives the span the moments are drawn from.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = startTovrix(dir.path(), command.args, out);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    auto span = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << label;
    if (command.whole) {
      for (const auto& path : printedPaths(out)) fs::remove_all(path);
    }
    ASSERT_EQ(testing::listTree(dir.path()), before) << label;

    for (int i = 0; i < kMoments; ++i) {
      const int signal = i % 2 == 0 ? SIGINT : SIGTERM;
      const auto at = std::chrono::duration_cast<std::chrono::microseconds>(span * fraction(random));
      std::string moment =
          label + (signal == SIGINT ? "SIGINT" : "SIGTERM") + " after " + std::to_string(at.count()) + " us";
      pid = startTovrix(dir.path(), command.args, out);
      ASSERT_GT(pid, 0) << moment;
      std::this_thread::sleep_for(at);
      kill(pid, signal);
      ASSERT_EQ(waitpid(pid, &status, 0), pid) << moment;

      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == kExitInterrupted || (signal == SIGTERM && code == 128 + SIGTERM))
            << moment << ": exit " << code;
      } else if (WIFSIGNALED(status)) {
        // Only before the handlers are in place, when nothing has been written.
        EXPECT_EQ(WTERMSIG(status), signal) << moment;
      }
      // A result printed was published whole before the signal came.
      if (command.whole) {
        for (const auto& path : printedPaths(out)) {
          EXPECT_TRUE(path.starts_with(dest + "/")) << moment << ": " << path;
          std::string inside = *command.whole ? path + "/" + command.whole : path;
          EXPECT_TRUE(testing::exists(inside)) << moment << ": " << path;
          fs::remove_all(path);
        }
      }
      ASSERT_EQ(testing::listTree(dir.path()), before) << moment;
    }
  }
}

}  // namespace
}  // namespace tovrix
