// One verdict per archive: the command line's list and info, the page's
// summary and contents view and the job itself read each source through
// the same route, so that none of them calls a file damaged that another
// extracts, or extracts one that another refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "desktop/desktop.h"
#include "engine/route.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::quote;
using testing::RawZipEntry;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

constexpr const char* kOk = "ok";

std::string verdictOf(const Status& status) { return status.ok() ? kOk : status.error().text(); }

template <typename T>
std::string verdictOf(const Result<T>& result) {
  return result.ok() ? kOk : result.error().text();
}

// The command line's verdict: "ok", or the sentence after "FILE：".
std::string verdictOf(const testing::Outcome& outcome, const std::string& file) {
  if (outcome.status == 0) return kOk;
  std::string prefix = file + "：";
  std::string err = outcome.err;
  if (err.rfind(prefix, 0) == 0) err = err.substr(prefix.size());
  while (!err.empty() && err.back() == '\n') err.pop_back();
  return err;
}

class Verdict : public ::testing::Test {
 protected:
  Scratch dir;
  Desktop desktop{testing::realEngine(), [](const std::string&) { return Status(); }};
};

// A ZIP of `n` empty files, each named by its number.
std::string zipOfEmptyFiles(int n) {
  std::vector<RawZipEntry> entries;
  entries.reserve(size_t(n));
  for (int i = 0; i < n; ++i) entries.emplace_back("f" + std::to_string(i), "");
  return testing::rawZip(entries);
}

// A ZIP whose first local header gives other sizes than its central record:
// the engine's listing reads the local header and reports an error, our
// directory reader (and every other reader that trusts the central
// directory) extracts the data.
std::string zipWithDisagreeingLocalHeader() {
  std::string zip = testing::rawZip({RawZipEntry("good.txt", "hello world\n"), RawZipEntry("second.txt", "more\n")});
  for (size_t at : {size_t(18), size_t(22)}) {  // compressed and uncompressed size
    zip[at] = 5;
    zip[at + 1] = zip[at + 2] = zip[at + 3] = 0;
  }
  return zip;
}

TEST_F(Verdict, ListInfoSummaryContentsAndExtractionAgree) {
  writeFile(dir / "src/d/a.txt", "hello\n");
  writeFile(dir / "src/d/b.txt", "world\n");
  writeFile(dir / "src/payload", "not a tar at all");
  sh("cd " + quote(dir / "src") + " && tar czf ../trailing.tgz d && printf 'JUNKJUNKJUNK' >> ../trailing.tgz" +
     " && zip -qr ../plain.zip d && " + quote(testing::realEnginePath()) + " a -bd -bso0 ../plain.7z d" +
     " && gzip -n -c payload > ../nothing.tar.gz && mkdir e && printf 'so' > e/libx.so.1 && ln -s libx.so.1 e/libx.so" +
     " && " + quote(testing::realEnginePath()) + " a -bd -bso0 -snl ../links.7z e" +
     " && ln -s ../../x d/up && tar cf ../climbs.tar d" +
     " && " + quote(testing::realEnginePath()) + " a -bd -bso0 -snl ../climbs.7z d");
  writeFile(dir / "many.zip", zipOfEmptyFiles(150'000));
  writeFile(dir / "local.zip", zipWithDisagreeingLocalHeader());
  writeFile(dir / "bomb.zip", testing::overlappingZip(30, 1000, true));
  static const struct {
    const char* file;
    RouteKind route;
    int64_t count;  // as every listing gives it, when the verdict is "ok"
    const char* verdict;
  } cases[] = {
      {"plain.zip", RouteKind::kZip, 3, kOk},
      {"plain.7z", RouteKind::kEngine, 3, kOk},
      {"trailing.tgz", RouteKind::kTar, 3, kOk},
      {"local.zip", RouteKind::kZip, 2, kOk},
      {"many.zip", RouteKind::kZip, 150'000, kOk},
      {"nothing.tar.gz", RouteKind::kTar, 0, "压缩包中的 TAR 数据无法识别或已损坏"},
      {"climbs.tar", RouteKind::kTar, 0, "压缩包包含越界、循环或失效链接，已停止解压"},
      {"links.7z", RouteKind::kEngineLinks, 3, kOk},
      {"climbs.7z", RouteKind::kEngineLinks, 0, "压缩包包含越界、循环或失效链接，已停止解压"},
      {"bomb.zip", RouteKind::kZip, 0,
       "压缩包的条目数据相互重叠或超出文件大小，可能是恶意构造的压缩包，已停止解压"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.file;
    Route route;
    RouteRequest request;
    request.source = path;
    Status routed = openRoute(testing::realEngine(), Context::background(), request, &route);
    EXPECT_EQ(verdictOf(routed), c.verdict) << c.file;
    if (routed.ok()) {
      EXPECT_EQ(routeName(route.kind), std::string(routeName(c.route))) << c.file;
    }

    auto summary = desktop.ArchiveInfo(path);
    auto contents = desktop.Inspect(path, "");
    EXPECT_EQ(verdictOf(summary), c.verdict) << c.file << ": the page's summary";
    EXPECT_EQ(verdictOf(contents), c.verdict) << c.file << ": the contents view";
    testing::Outcome list = testing::runTovrix(dir, "list " + quote(c.file));
    testing::Outcome info = testing::runTovrix(dir, "info " + quote(c.file));
    EXPECT_EQ(verdictOf(list, c.file), c.verdict) << c.file << ": list";
    EXPECT_EQ(verdictOf(info, c.file), c.verdict) << c.file << ": info";

    const std::string out = dir / (std::string("out-") + c.file);
    sh("mkdir -p " + quote(out));
    Job job;
    job.file = path;
    job.folder = out;
    auto extracted = desktop.Execute(job);
    EXPECT_EQ(verdictOf(extracted), c.verdict) << c.file << ": extraction";
    if (std::string(c.verdict) != kOk) {
      EXPECT_EQ(testing::listNames(out), std::vector<std::string>{}) << c.file << ": nothing published";
      continue;
    }
    if (summary.ok()) {
      EXPECT_EQ(summary->count, c.count) << c.file;
    }
    if (contents.ok()) {
      EXPECT_EQ(contents->count, c.count) << c.file;
    }
  }
}

}  // namespace
}  // namespace tovrix
