#include "sys/subprocess.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
