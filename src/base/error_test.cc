/*
 * Pins the text and kind that Error::fromErrno gives for system error codes, with and without a
 * path. The expected sentences are written out instead of taken from the catalogue, so rewording
 * one there fails here.
 */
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
      {ENOTEMPTY, "已存在同名文件或文件夹：/data/out/a.bin", ErrorKind::kAlreadyExists},
      {ENOTDIR, "路径中应为文件夹的位置是一个文件：/data/out/a.bin", ErrorKind::kSystem},
      {EISDIR, "这是一个文件夹，不能当作文件使用：/data/out/a.bin", ErrorKind::kSystem},
      {ELOOP, "路径中有链接，或链接层级过多：/data/out/a.bin", ErrorKind::kSystem},
      {EXDEV, "路径通向所在文件夹或磁盘之外：/data/out/a.bin", ErrorKind::kSystem},
      {EMFILE, "同时打开的文件过多：/data/out/a.bin", ErrorKind::kSystem},
      // A code no call is known to meet still reads as Chinese.
      {EDOM, "系统操作失败（错误代码 33）：/data/out/a.bin", ErrorKind::kSystem},
  };
  // The path is 15 bytes, well under the 240 byte quoting limit, so it appears whole after the
  // colon. EDOM has no case in sentenceFor, which returns null, and the general sentence with its
  // number 33 takes over.
  for (const auto& c : cases) {
    Error e = Error::fromErrno(c.code, "/data/out/a.bin");
    EXPECT_EQ(e.text(), c.text) << c.code;
    EXPECT_EQ(e.kind(), c.kind) << c.code;
  }
}

// The default empty path makes systemProblem return the sentence without a colon, for catalogued
// codes and the general form alike.
TEST(ErrorFromErrno, WithoutAPathTheSentenceStandsAlone) {
  EXPECT_EQ(Error::fromErrno(ENOSPC).text(), "磁盘空间不足");
  EXPECT_EQ(Error::fromErrno(EMFILE).text(), "同时打开的文件过多");
  EXPECT_EQ(Error::fromErrno(EDOM).text(), "系统操作失败（错误代码 33）");
}

}  // namespace
}  // namespace tovrix
