#include "engine/diagnosis.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace tovrix {
namespace {

using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::writeFile;

const char* const kGeneric = "操作失败，请检查压缩包完整性、格式及目录权限";
const char* const kCheckPassword = "请检查解压密码";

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
      {"ERROR: Unsupported Method : encrypted.bin\n", "", kGeneric},
      {"ERROR: Wrong password : a.txt\n", "", kCheckPassword},
      {"ERROR: a.7z : Cannot open encrypted archive. Wrong password?\n", "", kCheckPassword},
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

}  // namespace
}  // namespace tovrix
