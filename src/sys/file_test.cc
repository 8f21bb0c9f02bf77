#include "sys/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace tovrix {
namespace {

// /dev/full refuses every write with ENOSPC, as a full disk does.
TEST(File, WriteErrorsNameTheFile) {
  File full(::open("/dev/full", O_WRONLY | O_CLOEXEC), "/dev/full");
  ASSERT_TRUE(full.isOpen());
  Status written = full.writeAll("x", 1);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.text(), "磁盘空间不足：/dev/full");
  Status at = full.writeAllAt("x", 1, 0);
  ASSERT_FALSE(at.ok());
  EXPECT_EQ(at.text(), "磁盘空间不足：/dev/full");
}

}  // namespace
}  // namespace tovrix
