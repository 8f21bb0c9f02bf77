#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/route.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::quote;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

class List : public ::testing::Test {
 protected:
  Status list(const std::string& path, Listing* out, const std::string& password = "") {
    return engine.list(Context::background(), path, password, out);
  }
  // What a job reads before it writes: a compressed TAR by its stream's estimate.
  Status plan(const Engine& reader, const std::string& path, Route* out) {
    return openRoute(reader, Context::background(), RouteRequest{path, "", "", "", RouteDepth::kPlan}, out);
  }
  Scratch dir;
  Engine engine = testing::realEngine();
};

TEST_F(List, PlainArchiveGivesFormatRowsAndTotals) {
  writeFile(dir / "src/a.txt", "hello");
  writeFile(dir / "src/sub/b.txt", "world!");
  sh("cd " + quote(dir / "src") + " && zip -qr ../a.zip a.txt sub");
  Listing out;
  ASSERT_TRUE(list(dir / "a.zip", &out).ok());
  EXPECT_EQ(out.format, "ZIP");
  EXPECT_EQ(out.kind, "zip");
  EXPECT_EQ(out.count, 3);
  EXPECT_EQ(out.total, 11u);
  EXPECT_FALSE(out.unknown);
  EXPECT_FALSE(out.encrypted);
  EXPECT_FALSE(out.linkedZIP);
}

TEST_F(List, EncryptedZipEntriesAreFlagged) {
  writeFile(dir / "a.txt", "hello");
  sh("cd " + quote(dir.path()) + " && zip -q -P pw e.zip a.txt");
  Listing out;
  ASSERT_TRUE(list(dir / "e.zip", &out).ok());
  EXPECT_TRUE(out.encrypted);
  EXPECT_TRUE(out.rows[0].locked);
}

TEST_F(List, InProcessStreamNeedsNoEngine) {
  writeFile(dir / "data.txt", std::string(1000, 'x'));
  sh("lz4 -q " + quote(dir / "data.txt") + " " + quote(dir / "data.txt.lz4"));
  Listing out;
  Engine missing{"/nonexistent/7zz"};
  ASSERT_TRUE(missing.list(Context::background(), dir / "data.txt.lz4", "", &out).ok());
  EXPECT_EQ(out.stream, StreamKind::kLz4);
  EXPECT_EQ(out.format, "LZ4");
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.rows[0].name, "data.txt");
  EXPECT_EQ(out.count, 1);
  EXPECT_TRUE(out.unknown);
}

// A gzip file is one row named after what it holds. One that holds a TAR
// is, to a job before it writes, one row too: the estimate it checks before
// the TAR reader reads the members themselves.
TEST_F(List, GzipStreamIsOneRow) {
  static const struct {
    const char* name;
    const char* row;
    const char* format;
    RouteKind route;
  } cases[] = {
      {"data.tar.gz", "data.tar", "TAR + GZIP", RouteKind::kTar},
      {"data.tgz", "data.tar", "TAR + GZIP", RouteKind::kTar},
      {"photo.jpg.gz", "photo.jpg", "GZIP", RouteKind::kEngineStream},
  };
  for (const auto& c : cases) {
    writeFile(dir / "payload", "some bytes");
    sh("gzip -n -c " + quote(dir / "payload") + " > " + quote(dir / c.name));
    Route route;
    ASSERT_TRUE(plan(engine, dir / c.name, &route).ok()) << c.name;
    EXPECT_EQ(route.kind, c.route) << c.name;
    const Listing& out = route.listing;
    ASSERT_EQ(out.rows.size(), 1u) << c.name;
    EXPECT_EQ(out.rows[0].name, c.row) << c.name;
    EXPECT_EQ(out.format, c.format) << c.name;
    EXPECT_EQ(out.count, 1) << c.name;
  }
}

// The size the engine lists for a gzip file is its last four bytes; when no
// deflate data of the file's length can give it (a cut download, two joined
// members), the size is unknown rather than garbage.
TEST_F(List, GzipTrailerThatCannotBeTheSizeIsUnknown) {
  writeFile(dir / "data.bin", testing::sampleBytes(300'000, 4));
  writeFile(dir / "tiny", "x");
  sh("cd " + quote(dir.path()) + " && gzip -n -c data.bin > whole.bin.gz && gzip -n -c tiny > tiny.gz" +
     " && cat whole.bin.gz tiny.gz > joined.bin.gz");
  std::string whole = testing::readFile(dir / "whole.bin.gz");
  auto trailer = [](const std::string& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 4);
    return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24;
  };
  size_t at = 50'000;  // the first cut whose last bytes read as an impossible size
  while (trailer(whole.substr(0, at)) <= uint64_t(at) * 1032) ++at;
  writeFile(dir / "cut.bin.gz", whole.substr(0, at));
  static const struct {
    const char* name;
    bool unknown;
    uint64_t total;
  } cases[] = {
      {"whole.bin.gz", false, 300'000},
      {"cut.bin.gz", true, 0},
      {"joined.bin.gz", true, 0},
  };
  for (const auto& c : cases) {
    Listing out;
    ASSERT_TRUE(list(dir / c.name, &out).ok()) << c.name;
    EXPECT_EQ(out.unknown, c.unknown) << c.name;
    EXPECT_EQ(out.total, c.total) << c.name;
    ASSERT_EQ(out.rows.size(), 1u) << c.name;
    EXPECT_EQ(out.rows[0].size, c.total) << c.name;
  }
}

TEST_F(List, StreamListingWithoutEntryBlockGetsItsOneRow) {
  // An engine whose stream listing has a header but no "Path = " entry line.
  std::string script = dir / "engine.sh";
  writeFile(script, "#!/bin/sh\nprintf -- '--\\nPath = x\\nType = xz\\n\\n----------\\nSize = 0\\n'\n");
  sh("chmod +x " + quote(script));
  static const struct {
    const char* path;
    const char* row;
  } cases[] = {{"backup.tar.xz", "backup.tar"}, {"disk.img.xz", "disk.img"}};
  for (const auto& c : cases) {
    Route route;
    writeFile(dir / c.path, "");
    ASSERT_TRUE(plan(Engine{script}, dir / c.path, &route).ok()) << c.path;
    const Listing& out = route.listing;
    ASSERT_EQ(out.rows.size(), 1u) << c.path;
    EXPECT_EQ(out.rows[0].name, c.row) << c.path;
    EXPECT_TRUE(out.unknown) << c.path << ": a stream of size 0 has no known size";
  }
}

TEST_F(List, TarAnd7zWithSymbolicLinksGoThroughTheLinkCheck) {
  writeFile(dir / "t/d/f", "hi");
  sh("ln -s d/f " + quote(dir / "t/l") + " && cd " + quote(dir / "t") + " && tar cf ../l.tar d l");
  Listing out;
  Status s = list(dir / "l.tar", &out);
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_TRUE(out.linkedTar);
  EXPECT_EQ(out.count, 3);
  EXPECT_EQ(out.total, 2u);

  sh("ln -s ../d/f " + quote(dir / "t/d/up") + " && cd " + quote(dir / "t") + " && tar cf ../out.tar d l");
  s = list(dir / "out.tar", &out);
  ASSERT_TRUE(s.ok()) << "lexically inside: checked on disk when extracted";
  sh("ln -s /etc/passwd " + quote(dir / "t/abs") + " && cd " + quote(dir / "t") +
     " && tar cf ../abs.tar d abs");
  s = list(dir / "abs.tar", &out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "压缩包包含越界、循环或失效链接，已停止解压");

  sh("cd " + quote(dir / "t") + " && " + quote(testing::realEnginePath()) + " a -snl ../l.7z d l >/dev/null");
  s = list(dir / "l.7z", &out);
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(out.count, 4);
  sh("cd " + quote(dir / "t") + " && " + quote(testing::realEnginePath()) + " a -snl ../abs.7z d abs >/dev/null");
  s = list(dir / "abs.7z", &out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "压缩包包含越界、循环或失效链接，已停止解压");
}

// One LHA level-0 member stored without compression. No packer Debian
// ships writes links into LHA (jlha stores what a link points to), so the
// archive holding one is built here byte by byte.
std::string lhaMember(const std::string& name, const std::string& method, const std::string& data) {
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  std::string body = method + le32(data.size()) + le32(data.size()) + le32(0x58211000);
  // attribute, level, name, CRC-16 (not checked by the engine)
  body += std::string{'\x20', '\0', char(name.size())} + name + std::string(2, '\0');
  unsigned char sum = 0;
  for (char c : body) sum += static_cast<unsigned char>(c);
  return std::string{char(body.size()), char(sum)} + body + data;
}

TEST_F(List, LhaLinkLeadingOutIsRefusedWithNothingWritten) {
  // How a Unix LHA packer stores "symlink1 -> ../file1": a folder entry
  // whose name holds the link and its target, which here leads out of the
  // output folder.
  writeFile(dir / "links.lzh", lhaMember("symlink1|../file1", "-lhd-", "") +
                                   lhaMember("file1", "-lh0-", "data\n") + std::string(1, '\0'));
  sh("cp " + quote(dir / "links.lzh") + " " + quote(dir / "links.lha"));
  for (const char* name : {"links.lzh", "links.lha"}) {
    Listing out;
    Status s = list(dir / name, &out);
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.text(), "压缩包包含越界、循环或失效链接，已停止解压") << name;

    int status = testing::shStatus("cd " + quote(dir.path()) + " && " + quote(testing::tovrixBinary()) +
                                   " extract -o out " + name + " < /dev/null > stdout 2> stderr");
    EXPECT_EQ(status, 1) << name;
    EXPECT_EQ(testing::readFile(dir / "stderr"),
              std::string(name) + "：压缩包包含越界、循环或失效链接，已停止解压\n");
    EXPECT_EQ(testing::listNames(dir / "out"), std::vector<std::string>{}) << name << ": nothing written";
  }
}

TEST_F(List, LhaWithoutLinksLists) {
  writeFile(dir / "plain.lzh",
            lhaMember("docs", "-lhd-", "") + lhaMember("file1", "-lh0-", "data\n") + std::string(1, '\0'));
  Listing out;
  ASSERT_TRUE(list(dir / "plain.lzh", &out).ok());
  EXPECT_EQ(out.count, 2);
  EXPECT_EQ(out.total, 5u);
}

TEST_F(List, ZipWithSymbolicLinkGoesThroughTheLinkCheck) {
  writeFile(dir / "t/docs/current/readme.txt", "read me");
  sh("ln -s current/readme.txt " + quote(dir / "t/docs/latest") + " && cd " + quote(dir / "t") +
     " && zip -qry ../l.zip docs");
  Listing out;
  Status s = list(dir / "l.zip", &out);
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_TRUE(out.linkedZIP);
  EXPECT_EQ(out.format, "ZIP");
  EXPECT_EQ(out.count, 4);
  EXPECT_EQ(out.total, 7u + 18u);
  EXPECT_EQ(testing::listNames(dir.path()), (std::vector<std::string>{"l.zip", "t"})) << "nothing written";
}

TEST_F(List, MissingVolumeIsNamed) {
  writeFile(dir / "r.bin", testing::sampleBytes(300000));
  sh("cd " + quote(dir.path()) + " && zip -q -0 -s 64k s.zip r.bin && rm s.z02");
  Listing out;
  Status s = list(dir / "s.zip", &out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "缺少分卷 s.z02");
}

TEST_F(List, ManyEntriesKeep3000Rows) {
  std::string files = dir / "many";
  sh("mkdir " + quote(files) + " && cd " + quote(files) + " && seq 1 5000 | xargs touch && cd .. && zip -qr0 m.zip many");
  Listing out;
  ASSERT_TRUE(list(dir / "m.zip", &out).ok());
  EXPECT_EQ(out.rows.size(), 3000u);
  EXPECT_EQ(out.count, 5001);  // the folder entry counts too
}

TEST_F(List, EmptyZipEntriesAreKnownSizes) {
  writeFile(dir / "e/empty.txt", "");
  sh("cd " + quote(dir / "e") + " && zip -q ../e.zip empty.txt");
  Listing out;
  ASSERT_TRUE(list(dir / "e.zip", &out).ok());
  EXPECT_FALSE(out.unknown);
  EXPECT_EQ(out.total, 0u);
}

TEST_F(List, NotAnArchiveFails) {
  writeFile(dir / "plain.txt", "just text");
  Listing out;
  Status s = list(dir / "plain.txt", &out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kUser);
}

}  // namespace
}  // namespace tovrix
