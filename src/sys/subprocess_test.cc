#include "sys/subprocess.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tovrix {
namespace {

std::string childTz() {
  Launch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", "printf '%s' \"${TZ-unset}\""};
  std::string out;
  auto ran = runToEnd(Context::background(), launch, [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  EXPECT_TRUE(ran.ok());
  return out;
}

TEST(Subprocess, ChildNamesTheLocalZoneFileWhenTzIsUnset) {
  unsetenv("TZ");
  EXPECT_EQ(childTz(), ":/etc/localtime");
  setenv("TZ", "Asia/Shanghai", 1);
  EXPECT_EQ(childTz(), "Asia/Shanghai");
  setenv("TZ", "", 1);
  EXPECT_EQ(childTz(), "") << "an empty TZ (UTC) is the user's choice";
  unsetenv("TZ");
}

TEST(Subprocess, InputIsWrittenAndExitStatusReported) {
  Launch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", "cat; exit 3"};
  launch.input = "line\n";
  std::string out;
  auto ran = runToEnd(Context::background(), launch, [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(out, "line\n");
}

// Whoever started us may have left SIGCHLD ignored; the kernel would then
// reap our children itself and their exit status would be lost.
TEST(Subprocess, ExitStatusSurvivesAnIgnoredChildSignal) {
  signal(SIGCHLD, SIG_IGN);
  Launch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", "exit 3"};
  auto ran = runToEnd(Context::background(), launch);
  signal(SIGCHLD, SIG_DFL);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  EXPECT_EQ(ran->exit_code, 3);
}

// What the child runs with, from /proc/self: the signals it ignores and
// blocks (hexadecimal masks), its process group and its own id.
struct ChildState {
  unsigned long long ignored = 0, blocked = 0;
  long group = 0, pid = 0;
};
ChildState childState() {
  Launch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c",
                 "sed -n 's/^SigIgn:[[:space:]]*//p; s/^SigBlk:[[:space:]]*//p' /proc/self/status; "
                 "cut -d' ' -f5 /proc/$$/stat; echo $$"};
  std::string out;
  auto ran = runToEnd(Context::background(), launch, [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  EXPECT_TRUE(ran.ok() && ran->exit_code == 0);
  ChildState state;
  EXPECT_EQ(sscanf(out.c_str(), "%llx %llx %ld %ld", &state.ignored, &state.blocked, &state.group, &state.pid), 4)
      << out;
  return state;
}

TEST(Subprocess, ChildStartsWithDefaultSignalsInAGroupOfItsOwn) {
  // The interrupt handlers ignore nothing, but whoever started us may have:
  // nohup ignores SIGHUP, and we ignore SIGPIPE ourselves.
  const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};
  for (int sig : signals) signal(sig, SIG_IGN);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  ChildState state = childState();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  for (int sig : signals) {
    signal(sig, SIG_DFL);
    EXPECT_EQ(state.ignored & (1ULL << (sig - 1)), 0u) << strsignal(sig) << " is still ignored in the child";
  }
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(state.blocked, 0u);
  EXPECT_EQ(state.group, state.pid) << "the child leads a group of its own, which a cancellation kills whole";
}

TEST(Subprocess, MissingProgramAndWorkingFolder) {
  Launch launch;
  launch.program = "/nonexistent/program";
  int code = -1;
  auto started = Subprocess::start(Context::background(), launch, &code);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(code, ENOENT);

  Launch pwd;
  pwd.program = "/bin/pwd";
  pwd.workdir = "/usr";
  std::string out;
  auto ran = runToEnd(Context::background(), pwd, [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(out, "/usr\n");
  pwd.workdir = "/nonexistent";
  code = -1;
  EXPECT_FALSE(Subprocess::start(Context::background(), pwd, &code).ok());
  EXPECT_EQ(code, ENOENT);
}

TEST(Subprocess, DetachedChildLeadsASessionOfItsOwnOnNullStreamsWithDefaultSignals) {
  char folder[] = "/tmp/tovrix-detached-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string report = std::string(folder) + "/report";
  // The child writes its streams, its session, its id and its signal masks,
  // then moves the report into place in one step.
  // Each read before any redirection, which would change the streams read.
  const char* script =
      "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2);"
      " s=$(cut -d' ' -f6 /proc/$$/stat); m=$(grep -E '^Sig(Blk|Ign):' /proc/$$/status);"
      " printf '%s\\n' \"$i\" \"$o\" \"$e\" \"$s\" $$ \"$m\" > \"$0.new\" && mv \"$0.new\" \"$0\"";
  signal(SIGHUP, SIG_IGN);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  Status started = startDetached("/bin/sh", {"-c", script, report});
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  signal(SIGHUP, SIG_DFL);
  ASSERT_TRUE(started.ok()) << started.error().text();
  std::string text;
  for (int tries = 0; tries < 1000 && text.empty(); ++tries) {
    std::ifstream in(report);
    std::stringstream read;
    read << in.rdbuf();
    text = read.str();
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream lines(text);
  std::string in, out, err, session, pid, sigBlk, sigIgn;
  std::getline(lines, in);
  std::getline(lines, out);
  std::getline(lines, err);
  std::getline(lines, session);
  std::getline(lines, pid);
  std::getline(lines, sigBlk);
  std::getline(lines, sigIgn);
  EXPECT_EQ((std::vector<std::string>{in, out, err}), (std::vector<std::string>(3, "/dev/null"))) << text;
  EXPECT_EQ(session, pid) << "the child leads a session of its own, away from our terminal";
  // The standard signals (1 to 31); the C library keeps some real-time ones for itself.
  auto standard = [](const std::string& line) {
    return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & ((1ULL << 31) - 1);
  };
  ASSERT_TRUE(sigBlk.starts_with("SigBlk:") && sigIgn.starts_with("SigIgn:")) << text;
  EXPECT_EQ(standard(sigBlk), 0u) << sigBlk;
  EXPECT_EQ(standard(sigIgn), 0u) << sigIgn;
  std::remove(report.c_str());
  rmdir(folder);

  Status missing = startDetached("/nonexistent/program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("/nonexistent/program"), std::string::npos) << missing.error().text();
}

TEST(Subprocess, ChildThatCannotBeWaitedForIsAnError) {
  Launch launch;
  launch.program = "/bin/sh";
  launch.args = {"-c", "read line; exit 0"};
  launch.input = "go\n";
  auto proc = Subprocess::start(Context::background(), launch);
  ASSERT_TRUE(proc.ok()) << proc.error().text();
  // Ignored from now on, the child is reaped by the kernel as it ends: it
  // cannot end before it has read its input.
  signal(SIGCHLD, SIG_IGN);
  Status pumped = (*proc)->pump(nullptr, nullptr);
  auto waited = (*proc)->wait();
  signal(SIGCHLD, SIG_DFL);
  ASSERT_TRUE(pumped.ok()) << pumped.text();
  ASSERT_FALSE(waited.ok()) << "exit status " << *waited;
  EXPECT_EQ(waited.error().text(), "系统操作失败（错误代码 10）：wait");
}

}  // namespace
}  // namespace tovrix
