/*
 * Runs the update check against a test server owned by the fixture, and tests the configuration,
 * address and admission functions without one. The server tests typically start from manifest(), a
 * valid document announcing a newer release, change one thing in it or in how the server answers,
 * and compare the outcome with an exact message. The messages are written out here instead of
 * being shared with the program, so a change of wording fails a test. Where a context must end in
 * the middle of a request, the server's request count tells a second thread when to cancel.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "updates/test_server.h"
#include "updates/updates.h"

namespace tovrix::updates {
namespace {

using testing::TestServer;

// Older than the default version in manifest(), so an unchanged manifest announces an update.
constexpr const char* kCurrent = "26.1215.1226";
constexpr const char* kSystem = "linux-amd64";
// It only has to be 64 hexadecimal digits here: a check looks at the digest's form, and no package
// is fetched in these tests.
constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
constexpr const char* kBadManifest = "更新信息无效，请检查更新地址";
constexpr const char* kNoAnswer = "无法连接更新服务，请检查网络或地址";
constexpr const char* kTimedOut = "更新服务响应超时，请检查网络后重试";
constexpr const char* kNoPackage = "暂未提供适用于当前系统的安装包";
constexpr const char* kBadChecksum = "安装包校验信息无效";

// The two packages have different sizes, 1234 and 99, so picking the wrong entry shows in the
// result.
nlohmann::json manifest(const std::string& version = "26.1218.0930") {
  return {{"product", "tovrix"},
          {"version", version},
          {"notes", "修复若干问题\n第二行"},
          {"packages",
           {{"linux-amd64", {{"size", 1234}, {"sha256", kDigest}}},
            {"windows-amd64", {{"size", 99}, {"sha256", kDigest}}}}}};
}

// Redirects, missing files and server errors share this text; the number alone differs.
std::string statusMessage(int status) {
  return "更新服务返回 HTTP " + std::to_string(status) + "，请核对地址或稍后重试";
}

class UpdateCheck : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works with a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.problem(); }

  // Serves `doc` as latest.json and checks it.
  tovrix::Result<Result> checkServed(const nlohmann::json& doc, const std::string& current = kCurrent,
                                     const std::string& system = kSystem) {
    server_.put("latest.json", doc.dump());
    return check(current, system);
  }
  // Leaves what is served untouched, so a test can first put raw text or set rules that
  // checkServed, which writes latest.json, would not allow for.
  tovrix::Result<Result> check(const std::string& current = kCurrent, const std::string& system = kSystem,
                               const Context& ctx = Context::background()) {
    return Check(ctx, server_.url("/latest.json"), current, system);
  }
  void expectFailure(const tovrix::Result<Result>& r, const std::string& message, const std::string& what) {
    // The fatal assertion leaves this helper before error() is asked of a successful result. It
    // does not end the calling test, so later cases in a loop still run.
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().text(), message) << what;
  }

  TestServer server_;
};

TEST_F(UpdateCheck, AnnouncesANewerReleaseAndItsPackage) {
  auto r = checkServed(manifest());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->version, "26.1218.0930");
  EXPECT_TRUE(r->available);
  EXPECT_EQ(r->notes, "修复若干问题\n第二行");
  EXPECT_EQ(r->size, 1234);
  EXPECT_EQ(r->artifact.size, 1234);
  EXPECT_EQ(r->artifact.sha256, kDigest);
  // The package is fetched under its plain table name; the version appears only in the name it is
  // saved under.
  EXPECT_EQ(r->source, server_.url("/Tovrix-Linux-x64.zip"));
  EXPECT_EQ(r->filename, "Tovrix-Linux-x64-26.1218.0930.zip");
  // The comparison is of the whole object, so a field added to what the page receives, such as the
  // source address, fails here.
  EXPECT_EQ(toJson(*r), nlohmann::json({{"version", "26.1218.0930"},
                                        {"available", true},
                                        {"notes", "修复若干问题\n第二行"},
                                        {"size", 1234}}));
}

TEST_F(UpdateCheck, AFolderAddressFindsTheManifestAndPackageInside) {
  server_.put("rel/latest.json", manifest().dump());
  // A folder with or without its final slash and the manifest's full address must lead to the same
  // place; the package is looked for beside the manifest, not below it.
  for (const char* path : {"/rel", "/rel/", "/rel/latest.json"}) {
    auto r = Check(Context::background(), server_.url(path), kCurrent, kSystem);
    ASSERT_TRUE(r.ok()) << path << ": " << r.error().text();
    EXPECT_EQ(r->source, server_.url("/rel/Tovrix-Linux-x64.zip")) << path;
  }
}

TEST_F(UpdateCheck, TheSameOrAnOlderVersionIsNoUpdate) {
  // In turn: the running version itself, one minute earlier, the year before, and the lowest valid
  // date. "25.1231.2359" has the later day and time but is older, because the year is compared
  // first.
  for (const char* version : {"26.1215.1226", "26.1215.1225", "25.1231.2359", "00.0101.0000"}) {
    auto r = checkServed(manifest(version));
    ASSERT_TRUE(r.ok()) << version << ": " << r.error().text();
    EXPECT_FALSE(r->available) << version;
    EXPECT_EQ(r->version, version);
  }
}

TEST_F(UpdateCheck, AsksPastEveryCache) {
  ASSERT_TRUE(checkServed(manifest()).ok());
  auto requests = server_.requests();
  // One check makes exactly one request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/latest.json");
  EXPECT_EQ(requests[0]["headers"].value("Cache-Control", ""), "no-cache");
}

TEST_F(UpdateCheck, ARedirectIsTheAnswerAndIsNotFollowed) {
  // A good manifest waits at the redirect's target, so a client that followed it would succeed and
  // fail this test.
  server_.put("moved/latest.json", manifest().dump());
  for (int status : {301, 302, 303, 307, 308}) {
    server_.rules({{"/latest.json",
                    {{"status", status}, {"headers", {{"Location", server_.url("/moved/latest.json")}}}}}});
    expectFailure(check(), statusMessage(status), std::to_string(status));
  }
  // Covers the requests of all five rounds; one to /moved/latest.json would show here.
  for (const auto& request : server_.requests()) EXPECT_EQ(request["path"], "/latest.json");
}

TEST_F(UpdateCheck, AnyStatusButOkIsNamed) {
  // Nothing has been put on the server yet, so this is its own 404.
  expectFailure(check(), statusMessage(404), "no manifest");
  server_.put("latest.json", manifest().dump());
  // 204 and 206 belong to the success range and are still refused: a manifest is taken from a
  // plain 200 only.
  for (int status : {204, 206, 403, 500, 503}) {
    server_.rules({{"/latest.json", {{"status", status}}}});
    expectFailure(check(), statusMessage(status), std::to_string(status));
  }
}

TEST_F(UpdateCheck, NoServerIsNoAnswer) {
  // Nothing normally listens on port 1 of the local machine, so the connection is refused at once
  // and the test does not wait for a time limit.
  auto r = Check(Context::background(), "http://127.0.0.1:1/latest.json", kCurrent, kSystem);
  expectFailure(r, kNoAnswer, "closed port");
}

TEST_F(UpdateCheck, AddressErrorsComeBeforeAnyRequest) {
  // Check passes the address through Endpoint before it fetches, so these cases need no reachable
  // host. If the order were reversed, the outcome would depend on the network.
  auto r = Check(Context::background(), "http://example.com/", kCurrent, kSystem);
  expectFailure(r, "更新地址必须使用 HTTPS", "plain http");
  r = Check(Context::background(), "https://user@example.com/", kCurrent, kSystem);
  expectFailure(r, "请填写有效的官网 HTTPS 地址，不包含账号、参数或片段", "user information");
}

TEST_F(UpdateCheck, TheManifestIsReadUpToSixtyFourKibibytes) {
  std::string text = manifest().dump();
  // JSON allows white space after the document, so the padding changes the size and nothing else.
  // At 65536 bytes the manifest still passes, and the one space added below makes it 65537.
  std::string exact = text + std::string(65536 - text.size(), ' ');
  server_.put("latest.json", exact);
  auto r = check();
  EXPECT_TRUE(r.ok()) << r.error().text();

  server_.put("latest.json", exact + " ");
  expectFailure(check(), kBadManifest, "65537 bytes");
  // Without an announced length the excess can be noticed only by counting the bytes that arrive,
  // which is why the reader asks for one more than the limit.
  server_.rules({{"/latest.json", {{"length", nullptr}}}});
  expectFailure(check(), kBadManifest, "65537 bytes without a length");
}

TEST_F(UpdateCheck, RefusesManifestsThatAreNotThisProductsOrMalformed) {
  static const struct {
    const char* what;
    const char* field;
    nlohmann::json value;
  } cases[] = {
      {"other product", "product", "other"},      {"product in capitals", "product", "Tovrix"},
      {"no product", "product", nullptr},         {"month 13", "version", "26.1315.1226"},
      {"30 February", "version", "26.0230.1200"}, {"no leading zero", "version", "26.1215.926"},
      {"version as number", "version", 26.1218},  {"packages as list", "packages", nlohmann::json::array()},
  };
  for (const auto& c : cases) {
    nlohmann::json doc = manifest();
    // A null value in the table stands for a missing field, so the field is erased and never sent
    // as null.
    if (c.value.is_null()) {
      doc.erase(c.field);
    } else {
      doc[c.field] = c.value;
    }
    expectFailure(checkServed(doc), kBadManifest, c.what);
  }
  // These two bodies are not JSON at all, so they are put on the server as text and cannot go
  // through the table above.
  server_.put("latest.json", "<html>not found</html>");
  expectFailure(check(), kBadManifest, "not JSON");
  server_.put("latest.json", "");
  expectFailure(check(), kBadManifest, "empty");
}

TEST_F(UpdateCheck, RefusesWhenTheRunningVersionIsMalformed) {
  // The manifest is good each time; the running version alone causes the refusal. Without that
  // rule the empty string would sort below every release and always report an update.
  // "26.1215.1260" fails on minute 60.
  for (const char* current : {"0.1.0", "", "26.1215.1260"}) {
    expectFailure(checkServed(manifest(), current), kBadManifest, current);
  }
}

TEST_F(UpdateCheck, NeedsAPackageForThisSystem) {
  nlohmann::json doc = manifest();
  doc["packages"].erase("linux-amd64");
  expectFailure(checkServed(doc), kNoPackage, "no entry");
  // A null package list counts as an empty one and gives the missing package message, whereas a
  // list in its place, tested above, makes the manifest invalid.
  doc["packages"] = nullptr;
  expectFailure(checkServed(doc), kNoPackage, "no packages");
  // A system the package table does not know gets nothing, even when the manifest lists it.
  doc = manifest();
  doc["packages"]["plan9-mips"] = {{"size", 5}, {"sha256", kDigest}};
  expectFailure(checkServed(doc, kCurrent, "plan9-mips"), kNoPackage, "unknown system");
  // The system is an argument of Check, so another platform's package can be looked up from
  // whichever one runs the test.
  auto windows = checkServed(manifest(), kCurrent, "windows-amd64");
  ASSERT_TRUE(windows.ok()) << windows.error().text();
  EXPECT_EQ(windows->filename, "Tovrix-Windows-x64-26.1218.0930.zip");
  EXPECT_EQ(windows->source, server_.url("/Tovrix-Windows-x64.zip"));
}

TEST_F(UpdateCheck, ChecksThePackagesSizeAndDigest) {
  std::string upper = kDigest;
  for (char& c : upper) c = char(toupper(c));
  // Sizes are tried on both sides of each bound: 1 and 0, then 536870912 (512 MiB) and 536870913.
  // Of the bad digests, some have the wrong length, while 64 times 'g' and the one ending in " 0"
  // have the right length and fail on their characters.
  const struct {
    int64_t size;
    std::string sha256;
    bool valid;
  } cases[] = {
      {1, kDigest, true},
      {536870912, kDigest, true},
      {1234, upper, true},
      {0, kDigest, false},
      {-1, kDigest, false},
      {536870913, kDigest, false},
      {1234, std::string(kDigest).substr(1), false},
      {1234, std::string(kDigest) + "0", false},
      {1234, std::string(64, 'g'), false},
      {1234, "", false},
      {1234, std::string(kDigest).substr(0, 62) + " 0", false},
  };
  for (const auto& c : cases) {
    nlohmann::json doc = manifest();
    doc["packages"]["linux-amd64"] = {{"size", c.size}, {"sha256", c.sha256}};
    auto r = checkServed(doc);
    std::string what = std::to_string(c.size) + " " + c.sha256;
    if (c.valid) {
      ASSERT_TRUE(r.ok()) << what << ": " << r.error().text();
      // The later comparison with the downloaded file ignores case, so the check has no need to
      // rewrite the digest.
      EXPECT_EQ(r->artifact.sha256, c.sha256) << "the digest text stays as written";
    } else {
      expectFailure(r, kBadChecksum, what);
    }
  }
}

TEST_F(UpdateCheck, AContextThatEndsWhileWaitingIsTheNetworkOrNoAnswer) {
  server_.put("latest.json", manifest().dump());
  server_.rules({{"/latest.json", {{"hold", true}}}});
  // 300 ms is far below the check's own ten seconds, so it is the caller's deadline that ends the
  // wait.
  auto [deadline, release] = Context::withTimeout(Context::background(), std::chrono::milliseconds(300));
  expectFailure(check(kCurrent, kSystem, deadline), kTimedOut, "deadline: the network, not the address");
  release();

  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
    // The deadline case above made the first request. Waiting for the second ensures that the
    // cancel arrives while the check is waiting for its answer, not before it has asked.
    server_.awaitRequests(2);
    cancel();
  });
  expectFailure(check(kCurrent, kSystem, ctx), kNoAnswer, "cancelled");
  // The thread uses server_ and must be joined before the test ends; destroying a joinable
  // std::thread terminates the program.
  canceller.join();
}

TEST_F(UpdateCheck, AContextThatEndsWhileReadingBlamesTheNetworkNotTheAddress) {
  std::string text = manifest().dump();
  server_.put("latest.json", text);
  // The headers and ten bytes arrive, so fetch succeeds and the context ends later, inside the
  // reading of the manifest.
  server_.rules({{"/latest.json", {{"send", 10}, {"stall", true}}}});
  auto [deadline, release] = Context::withTimeout(Context::background(), std::chrono::milliseconds(300));
  expectFailure(check(kCurrent, kSystem, deadline), kTimedOut, "deadline: the network, not the address");
  release();

  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
    server_.awaitRequests(2);
    // The pause gives the headers and first bytes time to arrive. A cancel that came sooner would
    // end the fetch and give the "no answer" message instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  // A cancel is not a timeout, so the message is the one readManifest hands to requestFailure for
  // a body it could not read.
  expectFailure(check(kCurrent, kSystem, ctx), kBadManifest, "cancelled");
  canceller.join();
}

// The process's CPU time so far (every thread's, user and system).
std::chrono::duration<double> processCpu() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  // A timeval holds whole seconds and microseconds apart: 2 and 500000 make 2.5.
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return std::chrono::duration<double>(seconds(use.ru_utime) + seconds(use.ru_stime));
}

TEST_F(UpdateCheck, WaitingForASlowBodyCostsAlmostNoCpu) {
  // The answer's headers and a few bytes arrive, then nothing: the client
  // must sleep in the network wait, not spin around it.
  server_.put("latest.json", manifest().dump());
  server_.rules({{"/latest.json", {{"send", 8}, {"stall", true}}}});
  // Three seconds stay below the check's own ten and are long enough for a busy loop to show
  // clearly in the CPU time.
  auto [deadline, release] = Context::withTimeout(Context::background(), std::chrono::seconds(3));
  auto wall = std::chrono::steady_clock::now();
  auto cpu = processCpu();
  auto r = check(kCurrent, kSystem, deadline);
  double cpuSeconds = (processCpu() - cpu).count();
  double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  release();
  expectFailure(r, kTimedOut, "a stalled body");
  std::cout << "waiting " << wallSeconds << " s for a stalled body cost " << cpuSeconds << " s of CPU\n";
  // Shows that the check really waited; one that failed early would also use little CPU and pass
  // the next line without proving anything.
  EXPECT_GT(wallSeconds, 2.5);
  // For a wait of 3 s the bound is 0.15 s of CPU, while a spinning thread would use close to the
  // full 3 s.
  EXPECT_LT(cpuSeconds, 0.05 * wallSeconds) << "the wait for the body spins";
}

TEST_F(UpdateCheck, ABodyCutShortIsAnUnreadableManifest) {
  std::string text = manifest().dump();
  server_.put("latest.json", text);
  // The missing byte is the closing brace. Whether the read reports the early end or the parser
  // meets an incomplete document, the message is the same.
  server_.rules({{"/latest.json", {{"send", text.size() - 1}}}});
  expectFailure(check(), kBadManifest, "one byte short of its length");
}

TEST(UpdateConfig, ReadsTheBuiltInDescription) {
  static const struct {
    const char* description;
    const char* default_endpoint;
    const char* current;
    const char* endpoint;
  } cases[] = {
      {R"({"version": "26.1215.1226", "homepage": "https://tovrix.example"})", "", "26.1215.1226",
       "https://tovrix.example/latest.json"},
      {R"({"VERSION": "26.1215.1226", "HomePage": "https://tovrix.example/u/"})", "", "26.1215.1226",
       "https://tovrix.example/u/latest.json"},
      {R"({"version": "26.1215.1226", "homepage": "https://a.example"})", "https://b.example/x",
       "26.1215.1226", "https://b.example/x/latest.json"},
      {R"({"version": "26.1215.1226", "homepage": "http://a.example"})", "", "26.1215.1226", ""},
      {R"({"version": "26.1215.1226", "homepage": "https://a.example"})", "ftp://b.example", "26.1215.1226",
       ""},
      {R"({"version": "26.1215.1226", "homepage": ""})", "", "26.1215.1226", ""},
      {R"({"version": "26.1215.1226"})", "", "26.1215.1226", ""},
      {"not json", "", "", ""},
      {"not json", "https://b.example", "", "https://b.example/latest.json"},
      {R"({"version": 5, "homepage": "https://a.example"})", "", "", ""},
  };
  for (const auto& c : cases) {
    UpdateConfig config = configFrom(c.description, c.default_endpoint);
    EXPECT_EQ(config.current, c.current) << c.description << " / " << c.default_endpoint;
    EXPECT_EQ(config.endpoint, c.endpoint) << c.description << " / " << c.default_endpoint;
  }
}

TEST(UpdateConfig, ThePageSeesCurrentAndEndpoint) {
  EXPECT_EQ(toJson(UpdateConfig{"26.1215.1226", "https://a.example/latest.json"}),
            nlohmann::json({{"current", "26.1215.1226"}, {"endpoint", "https://a.example/latest.json"}}));
}

TEST(CheckAddress, ABuiltInAddressWins) {
  UpdateConfig built_in{kCurrent, "https://a.example/latest.json"};
  UpdateConfig none{kCurrent, ""};
  EXPECT_EQ(checkAddress(built_in, "https://typed.example").value(), "https://a.example/latest.json");
  EXPECT_EQ(checkAddress(built_in, "").value(), "https://a.example/latest.json");
  // With no built-in address the typed one comes back unchanged, without "latest.json" added;
  // completing it is left to Check.
  EXPECT_EQ(checkAddress(none, "https://typed.example").value(), "https://typed.example");
  // An address of spaces counts as none.
  for (const char* typed : {"", "  "}) {
    auto r = checkAddress(none, typed);
    ASSERT_FALSE(r.ok()) << typed;
    EXPECT_EQ(r.error().text(), "请先设置更新地址");
  }
}

TEST(AdmitDownload, OnlyTheLastCheckedVersionAndOneAtATime) {
  Result latest;
  latest.available = true;
  latest.version = "26.1218.0930";
  // Its version is empty, so the "failed check" case asks for an equal version and must be refused
  // because nothing is available.
  Result none;
  Result same = latest;
  same.available = false;
  static const struct {
    const char* what;
    const Result* latest;
    bool downloading;
    const char* version;
    bool admitted;
  } cases[] = {
      {"announced", &latest, false, "26.1218.0930", true},
      {"another version", &latest, false, "26.1218.0931", false},
      {"already downloading", &latest, true, "26.1218.0930", false},
      {"failed check", &none, false, "", false},
      {"nothing newer", &same, false, "26.1218.0930", false},
  };
  for (const auto& c : cases) {
    Status s = admitDownload(*c.latest, c.downloading, c.version);
    EXPECT_EQ(s.ok(), c.admitted) << c.what;
    if (!s.ok()) {
      EXPECT_EQ(s.text(), "请重新检查更新") << c.what;
    }
  }
}

TEST(PackageTable, KnowsThreeSystems) {
  // Holds for a build on 64-bit x86 Linux, since the key is chosen by the preprocessor.
  EXPECT_EQ(systemKey(), "linux-amd64");
  EXPECT_EQ(packageFile("linux-amd64"), "Tovrix-Linux-x64.zip");
  EXPECT_EQ(packageFile("windows-amd64"), "Tovrix-Windows-x64.zip");
  EXPECT_EQ(packageFile("darwin-arm64"), "Tovrix-macOS-arm64.zip");
  // The lookup does not fold case.
  EXPECT_EQ(packageFile("Linux-AMD64"), "");
  EXPECT_EQ(packageFile("plan9-mips"), "");
}

}  // namespace
}  // namespace tovrix::updates
