#include <gtest/gtest.h>

#include <atomic>

#include "engine/engine.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::Scratch;

Engine fakeEngine() { return Engine{testing::fakeEnginePath()}; }

// The mode travels as the argument after "--", so it is also the last argument, the one the ".exe"
// rule of runEngine inspects; a mode ending in ".exe" would gain an extra switch.
Result<std::string> runFake(const std::string& mode, const PercentFn& progress = nullptr,
                            const Context& ctx = Context::background(), const std::string& password = "") {
  return fakeEngine().run(ctx, "", password, progress, "x", {"--", mode});
}

// runEngine puts the command first, then its three fixed switches, then the caller's arguments in
// their order. "setup.EXE" adds no type switch here because it is not the last argument.
TEST(EngineRun, CommandLineCarriesTheFixedSwitchesFirst) {
  static const struct {
    const char* command;
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {"l", {"-slt", "--", "setup.EXE", "args"}, "l\n-sccUTF-8\n-bsp2\n-spd\n-slt\n--\nsetup.EXE\nargs\n"},
  };
  for (const auto& c : cases) {
    auto out = fakeEngine().run(Context::background(), "", "", nullptr, c.command, c.args);
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(*out, c.expected);
  }
}

// The switch is meant for reading self-extracting programs, so packing with "a" must not get it
// even when the last path ends in ".exe". Case is ignored, and an ".exe" folder inside the path
// does not count.
TEST(EngineRun, ExeRuleLooksAtTheLastArgumentOnly) {
  static const struct {
    const char* command;
    const char* last;
    bool self_extracting;
  } cases[] = {
      {"x", "/tmp/setup.exe", true},   {"x", "/tmp/SETUP.ExE", true},
      {"a", "/tmp/tool.exe", false},   {"x", "/tmp/dir.exe/file", false},
      {"x", "/tmp/a.zip", false},      {"l", "C:\\dir.exe\\file", false},
  };
  for (const auto& c : cases) {
    // An engine that echoes its arguments, whatever the last one is.
    Scratch dir;
    std::string wrapper = dir / "engine.sh";
    // printf with %s prints each argument untouched; echo in some shells would turn the
    // backslashes of the "C:\\dir.exe\\file" case into control characters.
    testing::writeFile(wrapper, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n");
    testing::sh("chmod +x " + testing::quote(wrapper));
    auto out = Engine{wrapper}.run(Context::background(), "", "", nullptr, c.command, {"--", c.last});
    ASSERT_TRUE(out.ok()) << c.last << ": " << out.error().text();
    // Matching the neighbours as well pins the position: the switch must stand before "--", since
    // after it the engine would take it for a file name.
    bool has = out->find("-spd\n-t*:s64m\n--\n") != std::string::npos;
    EXPECT_EQ(has, c.self_extracting) << c.command << " " << c.last << "\n" << *out;
  }
}

// The password is written to the engine's input and never appears among its arguments. An empty
// password still sends the line feed, so an engine that asks for one reads an empty line instead
// of the end of input.
TEST(EngineRun, PasswordGoesToStandardInputWithOneLineFeed) {
  auto out = runFake("stdin", nullptr, Context::background(), "s3cret pass");
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, "s3cret pass\n");
  out = runFake("stdin");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "\n");
}

TEST(EngineRun, PasswordWithLineBreakOrNulIsRefusedBeforeStarting) {
  // The NUL case needs the explicit length 3: built from the bare literal, the string would stop
  // at "a" and be a valid password.
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    Scratch dir;
    std::string marker = dir / "started";
    std::string script = dir / "engine.sh";
    // The script leaves a marker file if it ever runs, which tells a refusal before the start from
    // a failure after it.
    testing::writeFile(script, "#!/bin/sh\ntouch " + testing::quote(marker) + "\n");
    testing::sh("chmod +x " + testing::quote(script));
    auto out = Engine{script}.run(Context::background(), "", bad, nullptr, "x", {});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().text(), "密码不能包含换行符");
    EXPECT_FALSE(testing::exists(marker));
  }
}

// The limit itself still passes, because BoundedOutput refuses only when held bytes plus the new
// chunk exceed it: 32 x 1024 x 1024 = 33554432 is accepted, and one byte more fails the whole run.
TEST(EngineRun, OutputBoundIsExactly32MiB) {
  auto out = runFake("output=33554432");
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->size(), 33554432u);
  out = runFake("output=33554433");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "压缩包条目过多");
}

TEST(EngineRun, ProgressIsReportedOnceRisingOrNot) {
  std::vector<int> seen;
  // Repeats are told apart by position, not value, so both 5s arrive. 100 is passed on as 99, 101
  // and 1234 are out of range, and "x12%" does not count because a letter touches the digits.
  auto out = runFake("progress= 5% 5% 3% 7% 100% 101% 1234% x12% 0%", [&](int p) { seen.push_back(p); });
  ASSERT_TRUE(out.ok()) << out.error().text();
  // Every percentage is passed on; the job keeps only rising ones.
  EXPECT_EQ(seen, (std::vector<int>{5, 5, 3, 7, 99, 0}));
}

// Each write scans the kept tail plus the new chunk and skips a percentage that ended inside the
// old tail. With " 42%" then " ", the old tail is 4 bytes and the match ends at 4, so it is
// skipped; with "  4" then "2%  ", it ends at 5, past the old tail of 3, and is reported.
TEST(ProgressLog, PercentagesSplitAcrossChunksAreReportedOnce) {
  static const struct {
    std::vector<std::string> chunks;
    std::vector<int> expected;
  } cases[] = {
      {{"  4", "2%  "}, {42}},
      {{" 42%", " "}, {42}},
      {{" 42%", "  43%"}, {42, 43}},
      {{" 100%"}, {99}},
      {{" 101%", " 1000%"}, {}},
      {{"a12%"}, {}},
      {{"9", "9", "%"}, {99}},
  };
  for (const auto& c : cases) {
    std::vector<int> seen;
    ProgressLog log([&](int p) { seen.push_back(p); });
    // The full chunk size must come back: runEngine compares it with what it passed in and hands
    // the pump false on any difference.
    for (const auto& chunk : c.chunks) EXPECT_EQ(log.write(chunk), chunk.size());
    EXPECT_EQ(seen, c.expected) << ::testing::PrintToString(c.chunks);
  }
}

TEST(ProgressLog, KeepsOnlyTheLast4096Bytes) {
  ProgressLog log;
  // 5000 bytes are cut to the last 4096. Adding "tail" makes 4100, so four more go from the front
  // and the word starts at 4092.
  log.write(std::string(5000, 'a'));
  log.write("tail");
  EXPECT_EQ(log.tail().size(), 4096u);
  EXPECT_EQ(log.tail().substr(4092), "tail");
}

// "First" means the diagnosis's own order, not the order in the text: in the opening case the
// wrong password is printed before the unexpected end, yet the incomplete download wins.
TEST(EngineRun, FailureTextGivesTheFirstMatchingMessage) {
  // Failures as the engine prints them: its error lines, the blocks that a
  // heading opens, the system's errno lines.
  static const struct {
    const char* mode;
    const char* message;
  } cases[] = {
      {"fail=ERROR: Wrong password : a.bin\n\nERRORS:\nUnexpected end of archive",
       "文件下载不完整或末尾分卷缺失"},
      {"fail=ERROR: x.7z\nCannot open encrypted archive. Wrong password?\n\nERRORS:\nHeaders Error",
       "请检查解压密码"},
      {"fail=ERROR: Missing volume : a.7z.002", "缺少分卷，请将各分卷放在同一目录"},
      {"fail=\nSystem ERROR:\nerrno=28 : No space left on device", "磁盘空间不足"},
      {"fail=ERROR: There is not enough space on the disk : out.bin", "磁盘空间不足"},
      {"fail=\nSystem ERROR:\nerrno=122 : Disk quota exceeded", "磁盘空间不足"},
      {"fail=ERROR: Cannot open output file : errno=13 : Permission denied : out.bin",
       "没有读写权限，请更换目录"},
      {"fail=ERROR: x.zip\nCannot open the file as archive\n\nerrno=13 : Permission denied",
       "没有读写权限，请更换目录"},
      {"fail=Something odd", "操作失败，请检查压缩包完整性、格式及目录权限"},
      {"failout=ERROR: Wrong password : a.txt", "请检查解压密码"},
      // Words outside the error lines, and the names an error line ends
      // with, say nothing about the failure.
      {"fail=  0%\b\b\b\b100% - my passwords.txt\nThe disk space is fine",
       "操作失败，请检查压缩包完整性、格式及目录权限"},
      {"fail=ERROR: Data Error : unexpected end of my passwords, space denied.txt", "分卷不完整或压缩包已损坏"},
  };
  for (const auto& c : cases) {
    auto out = runFake(c.mode);
    ASSERT_FALSE(out.ok()) << c.mode;
    EXPECT_EQ(out.error().text(), c.message) << c.mode;
    EXPECT_EQ(out.error().kind(), ErrorKind::kUser) << c.mode;
  }
}

TEST(EngineRun, MissingProgramIsReported) {
  // The empty argument list also covers the guard that keeps the ".exe" rule from reading the last
  // element of nothing.
  auto out = Engine{"/nonexistent/engine/7zz"}.run(Context::background(), "", "", nullptr, "l", {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "未找到 7-Zip，请检查程序文件是否完整");
}

TEST(EngineRun, EngineThatCannotBeStartedIsTheSystemsErrorForItsPath) {
  Scratch dir;
  std::string engine = dir / "7zz";
  testing::writeFile(engine, "#!/bin/sh\nexit 0\n");
  // Without a run bit the start fails with an errno other than ENOENT, so runEngine returns the
  // system's error unchanged instead of reporting a missing engine.
  testing::sh("chmod 644 " + testing::quote(engine));
  auto out = Engine{engine}.run(Context::background(), "", "", nullptr, "l", {"-slt", "--", dir / "a.zip"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "没有权限：" + engine);
  EXPECT_EQ(out.error().kind(), ErrorKind::kSystem);
}

TEST(EngineRun, CancelledRunIsKilledAndReportsCancellation) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The stand-in prints 5% and then sleeps for ten minutes; cancelling on
  // the first progress must kill it at once (a kill that failed shows up as
  // a hung test).
  auto out = runFake("hang", [&](int) { cancel(); }, ctx);
  ASSERT_FALSE(out.ok());
  // The context is checked right after the wait, before the exit code, so the killed process is
  // not diagnosed as an archive failure.
  EXPECT_EQ(out.error().kind(), ErrorKind::kCancelled);
}

// Even an exit code of 0 must not turn a cancelled run into a success, which holds only while
// runEngine asks the context before it looks at the code.
TEST(EngineRun, CancellationWinsOverASuccessfulExit) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  auto out = runFake("exit0", [&](int) { cancel(); }, ctx);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ErrorKind::kCancelled);
}

TEST(EngineRun, DeadlineEndsTheRun) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(50));
  auto out = runFake("hang", nullptr, ctx);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ErrorKind::kDeadline);
}

class RealEngine : public ::testing::Test {
 protected:
  Scratch dir;
  Engine engine = testing::realEngine();
};

TEST_F(RealEngine, PacksWithPasswordListsAndExtracts) {
  testing::writeFile(dir / "src/a.txt", "hello");
  // The bare "-p" asks for encryption without giving the password, which comes through standard
  // input. "-mhe=on" encrypts the headers too, so the listing below needs the password as well.
  auto packed = engine.run(Context::background(), dir / "src", "pw", nullptr, "a",
                           {"-t7z", "-mx=1", "-p", "-mhe=on", dir / "out.7z", "--", "./a.txt"});
  ASSERT_TRUE(packed.ok()) << packed.error().text();
  auto listed = engine.run(Context::background(), "", "pw", nullptr, "l", {"-slt", "--", dir / "out.7z"});
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  EXPECT_NE(listed->find("Path = a.txt"), std::string::npos);
  std::vector<int> seen;
  auto extracted = engine.run(Context::background(), "", "pw", [&](int p) { seen.push_back(p); }, "x",
                              {"-aou", "-y", "-o" + dir / "x", "--", dir / "out.7z"});
  ASSERT_TRUE(extracted.ok()) << extracted.error().text();
  EXPECT_EQ(testing::readFile(dir / "x/a.txt"), "hello");
}

TEST_F(RealEngine, WrongPasswordAsksToCheckIt) {
  testing::writeFile(dir / "src/a.txt", "hello");
  ASSERT_TRUE(engine.run(Context::background(), dir / "src", "right", nullptr, "a",
                         {"-tzip", "-p", "-mem=AES256", dir / "out.zip", "--", "./a.txt"})
                  .ok());
  auto out = engine.run(Context::background(), "", "wrong", nullptr, "x",
                        {"-aou", "-y", "-o" + dir / "x", "--", dir / "out.zip"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "请检查解压密码");
}

// A ZIP holding `entry` stored without compression, its data damaged so
// that extracting it fails the CRC check while listing it succeeds.
void damagedZip(const Scratch& dir, const std::string& archive, const std::string& entry) {
  std::string content(4000, 'A');
  testing::writeFile(dir / "damage/" + entry, content);
  testing::sh("cd " + testing::quote(dir / "damage") + " && zip -q -0 -r " + testing::quote(archive) +
              " . && cd .. && rm -r damage");
  std::string bytes = testing::readFile(archive);
  // The content can be found in the file only because "-0" stored it uncompressed.
  size_t at = bytes.find(content);
  ASSERT_NE(at, std::string::npos);
  // Replacing one byte keeps every size and offset valid, so only the checksum disagrees.
  bytes[at + 100] = 'B';
  testing::writeFile(archive, bytes);
}

// Broken archives in folders, under names and with entries that hold the
// words of other failures: only the engine's own error lines choose the
// message, never a path we gave it or a name it read.
TEST_F(RealEngine, NamesNeverChooseTheMessage) {
  const std::string generic = "操作失败，请检查压缩包完整性、格式及目录权限";
  const std::string incomplete = "文件下载不完整或末尾分卷缺失";
  const std::string damaged = "分卷不完整或压缩包已损坏";
  const std::string notArchive = "不是压缩包，或文件已损坏";  // garbage: no archive the engine can open
  static const struct {
    const char* path;
    const char* damage;  // "garbage", "crc" or "truncated volume"
    bool lists;          // the listing itself succeeds
    bool incomplete;
    bool damaged = false;  // the data fails its check: the damaged-archive sentence
  } cases[] = {
      {"workspace.zip", "garbage", false, false},
      {"My passwords/plain.zip", "garbage", false, false},
      {"Access denied/disk full.7z", "garbage", false, false},
      {"encrypted/missing volume.rar", "garbage", false, false},
      {"My passwords/space.zip", "crc", true, false, true},
      {"no space left/passwords.7z.001", "truncated volume", false, true},
  };
  for (const auto& c : cases) {
    Scratch work;
    std::string archive = work / c.path;
    // For a path without a folder this yields the scratch folder itself, which "-p" accepts as
    // already there.
    testing::sh("mkdir -p " + testing::quote(archive.substr(0, archive.rfind('/'))));
    if (std::string(c.damage) == "garbage") {
      testing::writeFile(archive, testing::sampleBytes(5000));
    } else if (std::string(c.damage) == "crc") {
      damagedZip(work, archive, "passwords/unexpected end, no space, access denied.txt");
    } else {
      testing::writeFile(work / "v/r.bin", testing::sampleBytes(300000));
      // Dropping the four characters of ".001" gives the name the volumes are built from. 300000
      // stored bytes in volumes of 100 KiB (102400 bytes) fill three, so removing ".002" leaves a
      // gap after the first.
      std::string set = archive.substr(0, archive.size() - 4);
      testing::sh("cd " + testing::quote(work / "v") + " && 7zz a -bso0 -bsp0 -mx=0 -v100k " +
                  testing::quote(set) + " r.bin && rm " + testing::quote(set + ".002"));
    }
    // The output folder carries failure words too, since its path can turn up in the engine's
    // error lines. runEngine passes it to the diagnosis along with the archive's path.
    std::string out = work / "unexpected end of my passwords";
    auto listed = engine.run(Context::background(), "", "", nullptr, "l", {"-slt", "--", archive});
    if (c.lists) {
      // Listing a ZIP reads its headers and not the entry data, so the damaged byte shows up only
      // on extraction.
      EXPECT_TRUE(listed.ok()) << c.path << ": " << listed.error().text();
    } else {
      ASSERT_FALSE(listed.ok()) << c.path;
      EXPECT_EQ(listed.error().text(), c.incomplete ? incomplete : notArchive) << "list " << c.path;
    }
    auto extracted =
        engine.run(Context::background(), "", "", nullptr, "x", {"-aou", "-y", "-o" + out, "--", archive});
    ASSERT_FALSE(extracted.ok()) << c.path;
    const bool garbage = std::string(c.damage) == "garbage";
    EXPECT_EQ(extracted.error().text(), c.incomplete ? incomplete : c.damaged ? damaged : garbage ? notArchive : generic)
        << "extract " << c.path;
  }
}

}  // namespace
}  // namespace tovrix
