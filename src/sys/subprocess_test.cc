#include "sys/subprocess.h"

#include <gtest/gtest.h>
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

}  // namespace
}  // namespace tovrix
