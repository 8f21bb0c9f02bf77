/*
 * Runs single-stream decoding through both the real engine and scripted substitutes, checking the
 * returned status and what is left in the output folder. The real-engine tests share compressed
 * fixtures built once per suite and only read them, while each run writes into a scratch folder of
 * its own. The scripted engines give exact control over arguments, progress, failures and endless
 * output. Tests that are not about the limit pass UINT64_MAX so that it cannot be what stops them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "engine/engine.h"
#include "base/paths.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::exists;
using testing::listNames;
using testing::quote;
using testing::readFile;
using testing::sampleBytes;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

// Spelled out here, not taken from the message header, so a change of wording must be made in both
// places.
constexpr const char* kOverLimit = "解压数据超过可用空间或多层解压限制";
constexpr const char* kBadMemberName = "无效的解压文件名";
constexpr const char* kEngineFailed = "压缩流损坏或下载不完整";

// Streams of kinds only the engine decodes, made once by the real tools
// from one sample of a few MiB.
class EngineStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder must exist first, because at() dereferences it in the lines below.
    fixtures_ = new Scratch;
    original_ = new std::string(sampleBytes(9'000'000));
    writeFile(at("notes.txt"), *original_);
    sh("cd " + quote(fixtures_->path()) + " && gzip -c notes.txt > data.gz && xz -0 -T1 -c notes.txt > data.xz");
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    delete original_;
  }

  static std::string at(const std::string& name) { return *fixtures_ / name; }
  static const std::string& original() { return *original_; }

 private:
  static inline Scratch* fixtures_ = nullptr;
  static inline std::string* original_ = nullptr;
};

// A missing file also gives 0, so only a nonzero expectation proves that the file exists.
uint64_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

TEST_F(EngineStreams, ExistingOutputIsNeverReplacedByTheEngine) {
  Scratch out;
  // The output name is taken beforehand, so creating the file fails before an engine is started.
  writeFile(out / "data", "keep too");
  Status streamed = testing::realEngine().stream7z(Context::background(), at("data.gz"), out.path(), UINT64_MAX,
                                                   "data", nullptr);
  ASSERT_FALSE(streamed.ok());
  EXPECT_TRUE(streamed.error().is(ErrorKind::kAlreadyExists)) << streamed.text();

  EXPECT_EQ(readFile(out / "data"), "keep too");
}

TEST_F(EngineStreams, EngineDecodesOtherStreamKinds) {
  for (const char* fixture : {"data.gz", "data.xz"}) {
    Scratch out;
    std::vector<int> reports;
    Status s = testing::realEngine().stream7z(Context::background(), at(fixture), out.path(), UINT64_MAX, "data",
                                              [&](int p) { reports.push_back(p); });
    ASSERT_TRUE(s.ok()) << fixture << ": " << s.text();
    EXPECT_EQ(listNames(out.path()), std::vector<std::string>{"data"}) << fixture;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes on a mismatch.
    EXPECT_TRUE(readFile(out / "data") == original()) << fixture;
    EXPECT_FALSE(reports.empty()) << fixture;
    for (int p : reports) EXPECT_TRUE(p >= 0 && p <= 99) << fixture << ": " << p;
  }
}

TEST_F(EngineStreams, EngineStreamStopsOneByteAfterTheLimit) {
  const uint64_t size = original().size();
  // Exactly the size passes; one byte less is the smallest overrun, and 1,000,000 stops well
  // inside the stream.
  for (uint64_t limit : {size, size - 1, uint64_t(1'000'000)}) {
    Scratch out;
    Status s = testing::realEngine().stream7z(Context::background(), at("data.gz"), out.path(), limit, "data",
                                              nullptr);
    if (limit == size) {
      EXPECT_TRUE(s.ok()) << s.text();
      EXPECT_EQ(sizeOf(out / "data"), size);
      continue;
    }
    ASSERT_FALSE(s.ok()) << limit;
    EXPECT_EQ(s.text(), kOverLimit) << limit;
    // One byte past the limit is written as proof of the overrun: a limit of 1,000,000 leaves
    // 1,000,001 bytes. With size - 1 the file is even complete, yet the call still fails.
    EXPECT_EQ(sizeOf(out / "data"), limit + 1) << limit;
  }
}

TEST_F(EngineStreams, CorruptGzipMakesTheEngineFail) {
  Scratch dir;
  std::string bytes = readFile(at("data.gz"));
  // Inverting changes each of the 64 bytes for certain. They lie in the middle, so the gzip header
  // stays readable and the failure comes from the data.
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = char(~bytes[i]);
  std::string source = dir / "data.gz";
  writeFile(source, bytes);
  Status s = testing::realEngine().stream7z(Context::background(), source, dir.path(), UINT64_MAX, "data", nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), kEngineFailed);
  EXPECT_TRUE(exists(dir / "data"));  // the partial output stays for the caller to remove
}

TEST_F(EngineStreams, EngineStreamWantsAPlainFileName) {
  std::vector<const char*> names = {"..", ".", "a\\b", "a/b", "", "/data"};
  // Reserved or drive-relative only under Windows rules; elsewhere these are ordinary names and
  // would be accepted.
  if (kWindowsNameRules) names.insert(names.end(), {"CON", "nul.txt", "c:data"});
  for (const char* name : names) {
    Scratch out;
    Status s = testing::realEngine().stream7z(Context::background(), at("data.gz"), out.path(), UINT64_MAX, name,
                                              nullptr);
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.text(), kBadMemberName) << name;
    // The name is checked before the file is created, so a refusal leaves nothing behind.
    EXPECT_TRUE(listNames(out.path()).empty()) << name;
  }
}

TEST_F(EngineStreams, EngineStreamCommandAndOutcomes) {
  // The stand-in engine acts on its last argument, here the source path.
  static const struct {
    const char* source;
    const char* output;
    const char* error;  // empty: success
    std::vector<int> reports;
  } cases[] = {
      {"args", "x\n-so\n-bsp2\n-spd\n--\nargs\n", "", {}},
      {"stdin", "", "", {}},  // nothing on standard input
      {"progress= 42%", "", "", {42}},
      {"fail=Data Error", "", kEngineFailed, {}},
  };
  Engine fake{testing::fakeEnginePath()};
  for (const auto& c : cases) {
    Scratch out;
    std::vector<int> reports;
    Status s = fake.stream7z(Context::background(), c.source, out.path(), UINT64_MAX, "member",
                             [&](int p) { reports.push_back(p); });
    EXPECT_EQ(s.ok() ? "" : s.text(), c.error) << c.source;
    // Holds for the failing case too: the file is created before the engine starts and stays,
    // empty, after the error.
    EXPECT_EQ(readFile(out / "member"), c.output) << c.source;
    EXPECT_EQ(reports, c.reports) << c.source;
  }

  Scratch out;
  // Nothing exists at this path, so the launch itself fails and the error names the program, not
  // the source.
  Status missing = Engine{out / "no-engine"}.stream7z(Context::background(), "x.gz", out.path(), UINT64_MAX,
                                                       "member", nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.text(), "找不到文件或文件夹：" + out / "no-engine");
}

// A stand-in engine: a shell script that records its process id in
// dir/pid and then runs `body`.
std::string standInEngine(const Scratch& dir, const std::string& body) {
  std::string engine = dir / "engine.sh";
  // The id is written before the body runs, so it can be read even if the body is killed. A body
  // ending in exec keeps the same id.
  writeFile(engine, "#!/bin/sh\necho $$ > " + quote(dir / "pid") + "\n" + body + "\n");
  sh("chmod +x " + quote(engine));
  return engine;
}

// True once the stand-in's process is gone (killed and reaped).
bool standInGone(const Scratch& dir) {
  pid_t pid = std::stoi(readFile(dir / "pid"));
  // Signal 0 only probes. A killed process that was not yet waited for would still be found, so
  // ESRCH proves the reaping as well.
  return kill(pid, 0) == -1 && errno == ESRCH;
}

TEST_F(EngineStreams, OverLimitKillsAnEngineThatKeepsRunning) {
  // Past the limit the pipe is closed; an engine that then just sleeps
  // would keep its standard error open for ever unless it is killed.
  Scratch dir;
  // The 5000 bytes exceed the limit of 1000. Afterwards sleep writes nothing, so no broken pipe
  // could end it and only a kill does.
  Engine engine{standInEngine(dir, "head -c 5000 /dev/zero\nexec sleep 600")};
  Status s = engine.stream7z(Context::background(), "source", dir.path(), 1000, "member", nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), kOverLimit);
  EXPECT_TRUE(standInGone(dir));
}

TEST_F(EngineStreams, CancellingTheEngineStreamKillsTheEngine) {
  // The stand-in writes without end once it has reported progress; the
  // progress report cancels the job.
  Scratch dir;
  // The shell's printf turns %% into one percent sign, so standard error receives " 50%".
  Engine engine{standInEngine(dir, "printf ' 50%%' >&2\nexec yes")};
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The init-capture is needed because C++17 lambdas cannot capture a structured binding directly.
  Status s = engine.stream7z(ctx, "source", dir.path(), UINT64_MAX, "member", [cancel = cancel](int) { cancel(); });
  ASSERT_FALSE(s.ok());
  // Cancellation is tested before any write or pipe error, so it is the error reported even though
  // the kill also cuts the stream short.
  EXPECT_TRUE(s.error().is(ErrorKind::kCancelled)) << s.text();
  EXPECT_TRUE(standInGone(dir));
}

}  // namespace
}  // namespace tovrix
