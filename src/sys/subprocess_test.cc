#include "sys/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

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
  EXPECT_EQ(waited.error().text(), "wait: No child processes");
}

}  // namespace
}  // namespace tovrix
