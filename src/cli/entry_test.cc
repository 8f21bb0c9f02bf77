// The program's first decision: a command word runs the command line, which
// never needs a display; files and the window's options open the window.
// Without a display, the window's side says so and ends with status 1.
#include <gtest/gtest.h>

#include "test_support.h"

namespace tovrix {
namespace {

using testing::quote;
using testing::readFile;
using testing::Scratch;

TEST(Entry, CommandWordsRunWithoutADisplayAndFilesOpenTheWindow) {
  Scratch dir;
  testing::writeFile(dir / "README", "a file without a dot");
  static const struct {
    const char* args;
    int status;
    const char* error;  // the start of standard error
  } cases[] = {
      {"--version", 0, ""},
      {"group a.zip", 0, ""},
      {"extrat a.zip", 2, "tovrix: unknown command extrat\n"},
      {"a.zip", 1, "tovrix: fatal: cannot open the display"},
      {"missing/archive", 1, "tovrix: fatal: cannot open the display"},
      {"README", 1, "tovrix: fatal: cannot open the display"},
      {"-- -odd.zip", 1, "tovrix: fatal: cannot open the display"},
      {"-v a.zip", 2, "tovrix: unknown argument -v (tovrix --help lists the commands)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    int status = testing::shStatus("cd " + quote(dir.path()) + " && env -u DISPLAY -u WAYLAND_DISPLAY " +
                                   quote(testing::tovrixBinary()) + " " + c.args + " </dev/null >/dev/null 2>" +
                                   quote(dir / "err.txt"));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(readFile(dir / "err.txt").substr(0, std::string(c.error).size()), c.error);
  }
}

}  // namespace
}  // namespace tovrix
