/*
 * Downloads packages from a test server into a scratch folder and checks what is returned, what is
 * reported on the way and what remains on disk. Each test first gets a Result, normally from
 * announce(), which serves a package and a matching manifest and runs a real check. It may then
 * change the served bytes or the server's behaviour before calling Download, so that the two no
 * longer agree. Since the check is itself a request, the package is the second one the server
 * sees. Failed downloads must leave the folder as they found it, work folder included.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "sys/platform.h"
#include "updates/sha256.h"
#include "updates/test_server.h"
#include "updates/updates.h"

namespace tovrix::updates {
namespace {

using testing::TestServer;
using tovrix::testing::listNames;
using tovrix::testing::readFile;
using tovrix::testing::Scratch;

constexpr const char* kCurrent = "26.1215.1226";
// The package has no version in its name on the server; kSaved is the name it gets on disk.
constexpr const char* kPackage = "/Tovrix-Linux-x64.zip";
constexpr const char* kSaved = "Tovrix-Linux-x64-26.1218.0930.zip";
constexpr const char* kInterrupted = "下载中断，请重试";
constexpr const char* kMismatch = "文件与更新清单不一致，已丢弃。请重新检查更新";

// Uses the same Sha256 class as the download, so these tests show that digests are compared, not
// that the algorithm is right.
std::string sha256(const std::string& data) {
  auto digest = Sha256::create();
  EXPECT_TRUE(digest.ok());
  EXPECT_TRUE(digest->add(data).ok());
  return digest->hex().value();
}

std::string upper(std::string text) {
  for (char& c : text) c = char(toupper(c));
  return text;
}

class UpdateDownload : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.problem(); }

  // Serves `package` with a manifest announcing `size` and `digest` (by
  // default its own) and returns the check's result.
  Result announce(const std::string& package, int64_t size = -1, const std::string& digest = "") {
    server_.put(kPackage, package);
    nlohmann::json doc = {{"product", "tovrix"},
                          {"version", "26.1218.0930"},
                          {"packages",
                           {{"linux-amd64",
                             {{"size", size < 0 ? int64_t(package.size()) : size},
                              {"sha256", digest.empty() ? sha256(package) : digest}}}}}};
    server_.put("latest.json", doc.dump());
    auto r = Check(Context::background(), server_.url("/latest.json"), kCurrent, "linux-amd64");
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : Result{};
  }

  void expectNothingLeft(const std::string& what) {
    // The listing includes hidden names, so a forgotten ".tovrix-download-" folder is noticed as
    // well.
    EXPECT_EQ(listNames(folder_.path()), std::vector<std::string>{}) << what;
  }

  TestServer server_;
  Scratch folder_;
};

TEST_F(UpdateDownload, SavesTheVerifiedPackageUnderItsVersionedName) {
  std::string package = tovrix::testing::sampleBytes(1 << 20);
  Result r = announce(package);
  // Sending 1 MiB in pieces of 8192 bytes spreads the body over many reads, which gives the
  // progress callback something to report.
  server_.rules({{kPackage, {{"chunk", 8192}}}});
  std::vector<int> reported;
  auto saved = r.Download(Context::background(), folder_.path(), [&](int p) { reported.push_back(p); });
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(*saved, folder_ / kSaved);
  EXPECT_EQ(readFile(*saved), package);
  EXPECT_EQ(listNames(folder_.path()), std::vector<std::string>{kSaved});
  struct stat st;
  ASSERT_EQ(stat(saved->c_str(), &st), 0);
  // With the usual umask of 022 this is 0644. The file is 0600 while it is received, so the test
  // shows that the permissions are widened before it is published.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~processUmask());

  ASSERT_FALSE(reported.empty());
  for (size_t i = 0; i < reported.size(); ++i) {
    // Zero is a valid report: a first read of 8192 out of 1048576 bytes is 0.78 percent, cut to 0.
    // 100 is not reported, as the digest has yet to be checked at that point.
    EXPECT_GE(reported[i], 0);
    EXPECT_LT(reported[i], 100);
    if (i > 0) {
      EXPECT_GT(reported[i], reported[i - 1]) << "each whole percentage once, rising";
    }
  }
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"], kPackage);
  EXPECT_EQ(requests[1]["headers"].value("Cache-Control", ""), "no-cache");
}

// The 13 bytes arrive in one read, which takes the count straight to 100 percent, and 100 is never
// reported.
TEST_F(UpdateDownload, ABodyInOneReadReportsNoProgress) {
  Result r = announce("small package");
  int reports = 0;
  auto saved = r.Download(Context::background(), folder_.path(), [&](int) { ++reports; });
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(reports, 0);
}

TEST_F(UpdateDownload, ADigestInCapitalsMatches) {
  std::string package = "package bytes";
  // Check hands the digest on as written, so the capitals reach the comparison in Download.
  Result r = announce(package, -1, upper(sha256(package)));
  auto saved = r.Download(Context::background(), folder_.path());
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_EQ(readFile(*saved), package);
}

TEST_F(UpdateDownload, SavingTwiceIntoOneFolderKeepsTheFirst) {
  std::string package = "package bytes";
  Result r = announce(package);
  auto first = r.Download(Context::background(), folder_.path());
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, folder_ / kSaved);
  // The saved file gets different contents, so a second download that replaced it could not go
  // unnoticed.
  tovrix::testing::writeFile(folder_ / kSaved, "the first one");
  auto second = r.Download(Context::background(), folder_.path());
  // The second package is received and verified in full; it fails at the last step, where the name
  // is found taken.
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "该版本文件已存在，请选择其他目录");
  EXPECT_EQ(readFile(folder_ / kSaved), "the first one");
  EXPECT_EQ(listNames(folder_.path()).size(), 1u) << "no temporary file left";
}

TEST_F(UpdateDownload, OtherPublishingErrorsPassUnchanged) {
  Result r = announce("package bytes");
  // Stands in for the final move, so an error that is hard to provoke on a real disk can be
  // returned at will. Only "already exists" is turned into a message of its own; this one must
  // come through as it is.
  auto refused = [](const std::string&, const std::string& target) -> Status {
    return Error::fromErrno(EACCES, target);
  };
  auto saved = r.Download(Context::background(), folder_.path(), nullptr, refused);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), "没有权限：" + folder_ / kSaved);
  expectNothingLeft("refused move");
}

TEST_F(UpdateDownload, RefusesABodyThatIsNotTheAnnouncedPackage) {
  std::string package = tovrix::testing::sampleBytes(300000);
  std::string changed = package;
  // Flipping one bit keeps the length at 300000, so the digest alone can tell the difference.
  changed[123456] ^= 1;
  // Two kinds of failure are kept apart. A body that ends properly but is not the announced one is
  // a mismatch, while one that stops before its own stated length is an interruption. In the "much
  // longer" case 600000 bytes are on offer, and the download stops after 300001, enough to know
  // the size is wrong.
  const struct {
    const char* what;
    std::string served;
    nlohmann::json rule;
    const char* message;
  } cases[] = {
      {"one byte short", package.substr(0, package.size() - 1), nlohmann::json::object(), kMismatch},
      {"one byte longer", package + "x", nlohmann::json::object(), kMismatch},
      {"longer, without a length", package + "x", {{"length", nullptr}}, kMismatch},
      {"much longer", package + package, {{"chunk", 4096}}, kMismatch},
      {"one byte changed", changed, nlohmann::json::object(), kMismatch},
      {"empty", "", nlohmann::json::object(), kMismatch},
      {"cut one byte before its length", package, {{"send", package.size() - 1}}, kInterrupted},
      {"cut halfway", package, {{"send", package.size() / 2}, {"chunk", 4096}}, kInterrupted},
  };
  for (const auto& c : cases) {
    Result r = announce(package);
    // Replaces the package after the check, so the Result still describes the good one.
    server_.put(kPackage, c.served);
    server_.rules({{kPackage, c.rule}});
    auto saved = r.Download(Context::background(), folder_.path());
    ASSERT_FALSE(saved.ok()) << c.what;
    EXPECT_EQ(saved.error().text(), c.message) << c.what;
    expectNothingLeft(c.what);
  }
}

TEST_F(UpdateDownload, AWrongDigestInTheManifestIsAMismatch) {
  // The opposite case: the file arrives intact and the manifest is wrong. The digest is well
  // formed, so the check accepts it and the download has to find the difference.
  Result r = announce("package bytes", -1, sha256("other bytes"));
  auto saved = r.Download(Context::background(), folder_.path());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), kMismatch);
  expectNothingLeft("wrong digest");
}

TEST_F(UpdateDownload, AMissingPackageOrARedirectIsNamedByItsStatus) {
  Result r = announce("package bytes");
  // The status is known before the work folder is made, so these failures do not touch the chosen
  // folder.
  server_.rules({{kPackage, {{"status", 404}}}});
  auto saved = r.Download(Context::background(), folder_.path());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), "更新服务返回 HTTP 404，请核对地址或稍后重试");
  server_.rules({{kPackage, {{"status", 302}, {"headers", {{"Location", server_.url("/other.zip")}}}}}});
  saved = r.Download(Context::background(), folder_.path());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), "更新服务返回 HTTP 302，请核对地址或稍后重试");
  expectNothingLeft("status");
}

TEST_F(UpdateDownload, OnlyWhatACheckAnnounced) {
  Result nothing;
  Result same = announce("package bytes");
  same.available = false;
  // One Result never came from a check, the other came from a check that found nothing newer. Both
  // are refused before any request.
  for (const Result* r : {&nothing, &same}) {
    auto saved = r->Download(Context::background(), folder_.path());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text(), "请先检查更新");
  }
  EXPECT_EQ(server_.requests().size(), 1u) << "only the check asked the server";
}

TEST_F(UpdateDownload, AFolderThatCannotTakeTheFileGivesTheSystemsError) {
  Result r = announce("package bytes");
  // The server answers normally; the failure comes from making the work folder inside a folder
  // that does not exist.
  auto saved = r.Download(Context::background(), folder_ / "missing");
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().is(ErrorKind::kSystem)) << saved.error().text();
  EXPECT_NE(saved.error().text().find("找不到文件或文件夹："), std::string::npos)
      << saved.error().text();
  expectNothingLeft("missing folder");
}

// A server that stops sending halfway: the download waits until its
// context ends, then stops at once and leaves nothing behind.
TEST_F(UpdateDownload, AStalledTransferEndsWithItsContext) {
  std::string package = tovrix::testing::sampleBytes(1 << 20);
  Result r = announce(package);
  server_.rules({{kPackage, {{"send", package.size() / 2}, {"chunk", 4096}, {"stall", true}}}});

  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Atomic because the progress callback sets it on the downloading thread while the canceller
  // reads it; the same holds for returned, which lets the canceller finish if the download ends
  // early.
  std::atomic<int> last{-1};
  std::atomic<bool> returned{false};
  std::vector<std::string> while_stalled;
  std::chrono::steady_clock::time_point cancelled;
  std::thread canceller([&, cancel = cancel] {
    while (last < 50 && !returned) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Long enough for the download to be waiting on the network.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Recorded here and examined after the join, since a fatal assertion on this thread would not
    // stop the test.
    while_stalled = listNames(folder_.path());
    cancelled = std::chrono::steady_clock::now();
    cancel();
  });
  auto saved = r.Download(ctx, folder_.path(), [&](int p) { last = p; });
  auto stopped = std::chrono::steady_clock::now();
  returned = true;
  canceller.join();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), kInterrupted);
  // The server stops after 524288 of 1048576 bytes, exactly 50 percent.
  EXPECT_EQ(last, 50);
  ASSERT_EQ(while_stalled.size(), 1u);
  EXPECT_TRUE(while_stalled[0].starts_with(".tovrix-download-")) << while_stalled[0];
  expectNothingLeft("cancelled");
  std::cout << "the download returned "
            << std::chrono::duration<double, std::milli>(stopped - cancelled).count()
            << " ms after the cancel\n";

  // The stalling rule still applies, so this second download also waits until its context ends. A
  // passed deadline is reported as a timeout, a cancel as an interruption.
  auto [deadline, release] = Context::withTimeout(Context::background(), std::chrono::milliseconds(500));
  saved = r.Download(deadline, folder_.path());
  release();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text(), "更新服务响应超时，请检查网络后重试");
  expectNothingLeft("deadline");
}

TEST_F(UpdateDownload, TheTemporaryFileIsOwnerOnly) {
  std::string package = tovrix::testing::sampleBytes(1 << 20);
  Result r = announce(package);
  server_.rules({{kPackage, {{"send", package.size() / 2}, {"stall", true}}}});
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Both start at 0, so a stat that fails inside the callback shows as a wrong mode below.
  unsigned folder_mode = 0, mode = 0;
  std::string name;
  // The callback runs inside the receiving loop, while the work folder and its file exist, and so
  // can look at them without a second thread.
  auto saved = r.Download(ctx, folder_.path(), [&, cancel = cancel](int) {
    // The first report does the looking and cancels; a later one must not repeat it.
    if (!name.empty()) return;
    name = listNames(folder_.path()).at(0);
    struct stat st;
    if (stat((folder_ / name).c_str(), &st) == 0) folder_mode = st.st_mode & 0777;
    // "package" is the fixed name the download gives its file inside the work folder.
    if (stat((folder_ / name + "/package").c_str(), &st) == 0) mode = st.st_mode & 0777;
    cancel();
  });
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(name.starts_with(".tovrix-download-")) << name;
  EXPECT_EQ(folder_mode, 0700u);
  EXPECT_EQ(mode, 0600u);
  expectNothingLeft("owner-only");
}

TEST_F(UpdateDownload, AChecksRunsWhileADownloadWaits) {
  std::string package = tovrix::testing::sampleBytes(1 << 20);
  Result r = announce(package);
  server_.rules({{kPackage, {{"send", package.size() / 2}, {"stall", true}}}});
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread download([&, ctx = ctx] { (void)r.Download(ctx, folder_.path()); });
  // The first request was the check in announce(), the second is the package, so from here on the
  // download is under way.
  ASSERT_TRUE(server_.awaitRequests(2));
  auto checked = Check(Context::background(), server_.url("/latest.json"), kCurrent, "linux-amd64");
  // The download is cancelled and joined before the result is examined, because a fatal assertion
  // that returned with the thread still joinable would terminate the program.
  cancel();
  download.join();
  ASSERT_TRUE(checked.ok()) << checked.error().text();
  EXPECT_TRUE(checked->available);
  expectNothingLeft("overlap");
}

// A download killed outright leaves its hidden work folder; the next
// download into that folder removes it, and only it: a file or folder of
// the user's with such a name stays.
TEST_F(UpdateDownload, TheNextDownloadRemovesWhatAKilledOneLeft) {
  std::string killed = tovrix::testing::abandonedTempFolder(folder_.path(), ".tovrix-download-",
                                                            [](const std::string& path) {
                                                              tovrix::testing::writeFile(path + "/package", "half");
                                                            });
  ASSERT_FALSE(killed.empty());
  // Both names match the prefix but were not made by TempFolder: one is a plain file, the other a
  // folder with contents of its own. The prefix alone must not be enough to delete them.
  tovrix::testing::writeFile(folder_ / ".tovrix-download-5", "the user's");
  tovrix::testing::writeFile(folder_ / ".tovrix-download-6/notes.txt", "the user's");
  std::string package = tovrix::testing::sampleBytes(1 << 16);
  Result r = announce(package);
  auto saved = r.Download(Context::background(), folder_.path());
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  // The abandoned folder is gone, and so is the new download's own work folder; the two lookalikes
  // and the saved package remain.
  EXPECT_EQ(listNames(folder_.path()),
            (std::vector<std::string>{".tovrix-download-5", ".tovrix-download-6", kSaved}));
  EXPECT_EQ(readFile(folder_ / ".tovrix-download-6/notes.txt"), "the user's");
}

}  // namespace
}  // namespace tovrix::updates
