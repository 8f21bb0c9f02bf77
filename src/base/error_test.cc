#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tovrix {
namespace {

TEST(ErrorFromErrno, ErrorsUsersMeetAreChineseSentencesWithThePath) {
  static const struct {
    int code;
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {ENOSPC, "磁盘空间不足：/data/out/a.bin", ErrorKind::kSystem},
      {EDQUOT, "磁盘空间不足：/data/out/a.bin", ErrorKind::kSystem},
      {EACCES, "没有权限：/data/out/a.bin", ErrorKind::kSystem},
      {EPERM, "没有权限：/data/out/a.bin", ErrorKind::kSystem},
      {EROFS, "文件系统为只读，无法写入：/data/out/a.bin", ErrorKind::kSystem},
      {EEXIST, "已存在同名文件或文件夹：/data/out/a.bin", ErrorKind::kAlreadyExists},
      {ENOENT, "找不到文件或文件夹：/data/out/a.bin", ErrorKind::kSystem},
      {ENAMETOOLONG, "文件名过长：/data/out/a.bin", ErrorKind::kSystem},
      {EIO, "磁盘读写出错：/data/out/a.bin", ErrorKind::kSystem},
      // The rest keep the system's own text.
      {ENOTEMPTY, "/data/out/a.bin: Directory not empty", ErrorKind::kAlreadyExists},
      {ENOTDIR, "/data/out/a.bin: Not a directory", ErrorKind::kSystem},
      {EMFILE, "/data/out/a.bin: Too many open files", ErrorKind::kSystem},
  };
  for (const auto& c : cases) {
    Error e = Error::fromErrno(c.code, "/data/out/a.bin");
    EXPECT_EQ(e.text(), c.text) << c.code;
    EXPECT_EQ(e.kind(), c.kind) << c.code;
  }
}

TEST(ErrorFromErrno, WithoutAPathTheSentenceStandsAlone) {
  EXPECT_EQ(Error::fromErrno(ENOSPC).text(), "磁盘空间不足");
  EXPECT_EQ(Error::fromErrno(EMFILE).text(), "Too many open files");
}

}  // namespace
}  // namespace tovrix
