#include "engine/diagnosis.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "test_support.h"

namespace tovrix {
namespace {

using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::writeFile;

const char* const kGeneric = "操作失败，请检查压缩包完整性、格式及目录权限";
const char* const kCheckPassword = "请检查解压密码";
const char* const kUnsupportedMethod = "压缩包使用了当前版本不支持的压缩方式";

TEST(Diagnosis, WorkFoldersAreNeverNamed) {
  static const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"没有权限：/d/.tovrix-123", "没有权限：/d"},
      {"没有权限：/d/.tovrix-123/result/a/b.txt", "没有权限：/d/a/b.txt"},
      {"磁盘空间不足：/d/.tovrix-input-77/x.iso", "磁盘空间不足：/d/x.iso"},
      {"a.zip 解压失败：没有权限：/d/.tovrix-1/result/.tovrix-2/result/f", "a.zip 解压失败：没有权限：/d/f"},
      {"/d/.tovrix-9: Not a directory", "/d: Not a directory"},
      {"没有权限：/d/.tovrix-notes/x", "没有权限：/d/.tovrix-notes/x"},
      {"没有权限：/d/.tovrix-12/results", "没有权限：/d/results"},
      {"没有权限：/d2/.tovrix-12", "没有权限：/d2/.tovrix-12"},
      {"没有权限：/e/d/.tovrix-12", "没有权限：/e/d"},
  };
  for (const auto& c : cases) {
    // Nested layers mend their own folder first, then their parent's.
    std::string inner = hideWorkFolders(c.text, "/d/.tovrix-1/result");
    EXPECT_EQ(hideWorkFolders(inner, "/d"), c.shown) << c.text;
  }
}

TEST(Diagnosis, OnlyAWrongPasswordIsAPasswordFailure) {
  static const struct {
    const char* err;
    const char* out;
    const char* message;
  } cases[] = {
      // A damaged archive's listing: the property lines after the error
      // block are no error, "Encrypted = -" least of all.
      {"", "Path = a.rar\nType = Rar5\nERRORS:\nHeaders Error\nEncrypted = -\nSolid = -\n", kGeneric},
      {"ERRORS:\nHeaders Error\n", "Encrypted = +\n", kGeneric},
      {"ERROR: Unsupported feature : encrypted.bin\n", "", kGeneric},
      {"ERROR: Unsupported Method : a.txt\n", "", kUnsupportedMethod},
      {"ERROR: Wrong password : a.txt\n", "", kCheckPassword},
      {"ERROR: Data Error : a.txt\n", "", "分卷不完整或压缩包已损坏"},
      {"ERROR: CRC Failed : a.txt\n", "", "分卷不完整或压缩包已损坏"},
      {"ERROR: a.7z : Cannot open encrypted archive. Wrong password?\n", "", kCheckPassword},
      {"ERROR: /d/a.rar\nCan not open the file as archive\n", "", "不是压缩包，或文件已损坏"},
      {"ERROR: /d/a.rar\nCannot open the file as [zip] archive\n", "", "不是压缩包，或文件已损坏"},
      {"ERROR: Data Error in encrypted file. Wrong password? : a.bin\n", "", kCheckPassword},
      {"ERROR: CRC Failed in encrypted file. Wrong password? : a.bin\n", "", kCheckPassword},
      {"ERRORS:\nHeaders Error in encrypted archive. Wrong password?\n", "", kCheckPassword},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnose(c.err, c.out, {"/d/a.rar"}), c.message) << c.err << c.out;
  }
}

// Damaged archives without a password, listed and extracted through the
// program as a user runs it: none of them may speak of a password.
class DamagedUnencrypted : public ::testing::Test {
 protected:
  // Runs the program in the scratch folder and returns its standard error.
  std::string tovrix(const std::string& args) {
    testing::shStatus("cd " + quote(dir.path()) + " && " + quote(testing::tovrixBinary()) + " " + args +
                      " < /dev/null > stdout 2> stderr");
    return readFile(dir / "stderr");
  }
  void expectNoPasswordSentence(const std::string& name, const std::string& sentence) {
    for (const std::string& command : {"list " + quote(name), "extract -o out " + quote(name)}) {
      std::string err = tovrix(command);
      EXPECT_EQ(err, name + "：" + sentence + "\n") << command;
      EXPECT_EQ(err.find("请检查解压密码"), std::string::npos) << command << ": " << err;
      EXPECT_EQ(err.find("请输入解压密码"), std::string::npos) << command << ": " << err;
    }
    if (testing::exists(dir / "out")) {
      EXPECT_TRUE(testing::listNames(dir / "out").empty()) << name;
    }
  }
  Scratch dir;
};

TEST_F(DamagedUnencrypted, ZipWithABrokenCentralHeader) {
  writeFile(dir / "src/a.txt", "hello world hello world\n");
  writeFile(dir / "src/b.bin", testing::sampleBytes(20000));
  testing::sh("cd " + quote(dir / "src") + " && zip -q -X ../broken.zip a.txt b.bin");
  std::string bytes = readFile(dir / "broken.zip");
  size_t central = bytes.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  bytes[central + 10] ^= 0xff;  // the first entry's method in the central header
  writeFile(dir / "broken.zip", bytes);
  expectNoPasswordSentence("broken.zip", kGeneric);
}

TEST_F(DamagedUnencrypted, Rar5WithABrokenOrCutHeader) {
  std::string bytes = readFile(std::string(TOVRIX_TEST_DATA) + "/fixtures/rar/chinese.rar");
  ASSERT_GT(bytes.size(), 60u);
  std::string flipped = bytes;
  flipped[30] ^= 0xff;  // inside the first file header: its CRC no longer matches
  writeFile(dir / "flipped.rar", flipped);
  writeFile(dir / "cut.rar", bytes.substr(0, 60));
  expectNoPasswordSentence("flipped.rar", kGeneric);
  expectNoPasswordSentence("cut.rar", "文件下载不完整或末尾分卷缺失");
}

// A 7z archive whose one coder has an ID no engine knows: the archive is
// written by the engine with its header uncompressed, then the coder's ID
// and the two header checksums are rewritten.
TEST_F(DamagedUnencrypted, SevenZipWithAMethodTheEngineLacks) {
  writeFile(dir / "src/a.txt", testing::sampleBytes(3000));
  testing::sh("cd " + quote(dir / "src") + " && " + quote(testing::realEnginePath()) +
              " a -bso0 -bsp0 -t7z -m0=LZMA -mhc=off ../odd.7z a.txt");
  std::string bytes = readFile(dir / "odd.7z");
  auto le = [&](size_t at, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | uint8_t(bytes[at + size_t(i)]);
    return v;
  };
  auto putCrc = [&](size_t at, size_t from, size_t length) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + from), uInt(length));
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = char(crc >> (8 * i));
  };
  size_t next_header = 32 + size_t(le(12, 8));
  size_t next_size = size_t(le(20, 8));
  size_t coder = bytes.find(std::string("\x03\x01\x01", 3), next_header);  // LZMA's ID
  ASSERT_LT(coder, next_header + next_size);
  bytes[coder + 2] = '\x7f';
  putCrc(28, next_header, next_size);  // the next header's CRC, in the start header
  putCrc(8, 12, 20);                   // the start header's own CRC
  writeFile(dir / "odd.7z", bytes);

  EXPECT_EQ(tovrix("list odd.7z"), "") << "the listing shows the entry";
  EXPECT_EQ(tovrix("extract -o out odd.7z"), std::string("odd.7z：") + kUnsupportedMethod + "\n");
  EXPECT_TRUE(testing::listNames(dir / "out").empty());
}

}  // namespace
}  // namespace tovrix
