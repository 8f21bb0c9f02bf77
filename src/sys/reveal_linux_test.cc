#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "sys/platform.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::exists;
using testing::quote;
using testing::readFile;
using testing::Scratch;
using testing::writeFile;

// Each case runs reveal in a process of its own on a private session bus
// whose only activatable service is what the case installs, with desktop
// folders under the scratch folder, so nothing of the machine's own desktop
// takes part.
class Reveal : public ::testing::Test {
 protected:
  Reveal() {
    testing::writePrivateBusConfig(dir);
    writeFile(dir / "data/applications/.keep", "");
    writeFile(dir / "config/.keep", "");
  }

  // The bus starts `exec` when the file-manager name is first called.
  void installFileManager(const std::string& exec) {
    writeFile(dir / "services/org.freedesktop.FileManager1.service",
              "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=" + exec + "\n");
  }

  // The default application for folders records the folder it is given.
  void installFolderHandler() {
    writeFile(dir / "data/applications/tovrix-test-folders.desktop",
              "[Desktop Entry]\nType=Application\nName=Folders\nMimeType=inode/directory;\nExec=\"" +
                  testing::fakeFileManagerPath() + "\" open \"" + opened() + "\" %f\n");
    writeFile(dir / "config/mimeapps.list",
              "[Default Applications]\ninode/directory=tovrix-test-folders.desktop\n");
  }

  std::string shown() const { return dir / "shown.txt"; }
  std::string opened() const { return dir / "opened.txt"; }

  // Runs reveal on `path`; its error text, or "" when it succeeded.
  // Without `bus` the session bus's address leads nowhere.
  std::string reveal(const std::string& path, bool bus = true) {
    std::string out = dir / "probe.out";
    std::string log = dir / "bus.log";
    std::string command =
        "env XDG_DATA_HOME=" + quote(dir / "data") + " XDG_DATA_DIRS=" + quote(dir / "data") +
        " XDG_CONFIG_HOME=" + quote(dir / "config") + " XDG_CONFIG_DIRS=" + quote(dir / "config") +
        (bus ? " dbus-run-session --config-file=" + quote(dir / "bus.conf") + " --"
             : " DBUS_SESSION_BUS_ADDRESS=unix:path=" + quote(dir / "no-bus")) +
        " " + quote(testing::revealProbePath()) + " " + quote(path) + " >" + quote(out) + " 2>" + quote(log);
    int status = testing::shStatus(command);
    std::string text = readFile(out);
    EXPECT_EQ(status == 0, text.empty()) << "exit status " << status << ": " << text << readFile(log);
    return text;
  }

  // The default handler starts on its own; waits until it has written.
  std::string waitForOpened() {
    for (int i = 0; i < 400 && !exists(opened()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return readFile(opened());
  }

  Scratch dir;
};

TEST_F(Reveal, FileManagerIsAskedForTheEscapedUri) {
  static const struct {
    const char* name;
    const char* escaped;
  } cases[] = {
      {"报告 2024 #1.txt", "%E6%8A%A5%E5%91%8A%202024%20%231.txt"},
      {"新 文件夹", "%E6%96%B0%20%E6%96%87%E4%BB%B6%E5%A4%B9"},
      {"100%; a&b=c?.zip", "100%25%3B%20a&b=c%3F.zip"},
  };
  installFileManager(quote(testing::fakeFileManagerPath()) + " serve " + quote(shown()));
  installFolderHandler();
  std::string expected;
  for (const auto& c : cases) {
    writeFile(dir / c.name, "x");
    EXPECT_EQ(reveal(dir / c.name), "") << c.name;
    expected += "file://" + dir.path() + "/" + c.escaped + "\n";
  }
  EXPECT_EQ(readFile(shown()), expected);
  EXPECT_FALSE(exists(opened())) << "a file manager answered; no folder is opened";
}

TEST_F(Reveal, FileManagerRefusalIsAnError) {
  installFileManager(quote(testing::fakeFileManagerPath()) + " serve " + quote(shown()) + " fail");
  installFolderHandler();
  writeFile(dir / "a.zip", "x");
  EXPECT_EQ(reveal(dir / "a.zip"), "无法显示\n");
  EXPECT_FALSE(exists(opened()));
}

TEST_F(Reveal, WithoutFileManagerTheFolderIsOpened) {
  static const struct {
    const char* name;
    const char* exec;  // the service the bus would start, or none
    bool bus;
  } cases[] = {
      {"no file manager", nullptr, true},
      {"a file manager that cannot start", "/bin/false", true},
      {"no session bus", nullptr, false},
  };
  for (const auto& c : cases) {
    if (c.exec) installFileManager(c.exec);
    installFolderHandler();
    writeFile(dir / "新 文件夹/报告.txt", "x");
    EXPECT_EQ(reveal(dir / "新 文件夹/报告.txt", c.bus), "") << c.name;
    EXPECT_EQ(waitForOpened(), dir / "新 文件夹\n") << c.name;
    std::remove(opened().c_str());
  }
}

TEST_F(Reveal, NeitherFileManagerNorFolderHandlerIsAnError) {
  writeFile(dir / "a.zip", "x");
  EXPECT_NE(reveal(dir / "a.zip"), "");
}

TEST(RevealPath, RelativePathIsRefused) {
  Status shown = reveal("relative/a.zip");
  ASSERT_FALSE(shown.ok());
  EXPECT_NE(shown.text().find("relative/a.zip"), std::string::npos) << shown.text();
}

}  // namespace
}  // namespace tovrix
