// Symbolic and hard links in archives the engine reads: the targets are
// checked before anything is written, the engine writes all but the links,
// and the links are made last inside the output folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/messages.h"
#include "engine/engine_links.h"
#include "engine/route.h"
#include "test_support.h"

namespace tovrix {
namespace {

using testing::listTree;
using testing::quote;
using testing::Scratch;
using testing::sh;

std::string engine7zz() { return quote(testing::realEnginePath()); }

Status routeOf(const std::string& path, Route* route) {
  RouteRequest request;
  request.source = path;
  return openRoute(testing::realEngine(), Context::background(), request, route);
}

// A folder with a library link chain and a relative folder link, packed by
// Tovrix itself, comes back as it was, as the engine's own extraction has it.
TEST(EngineLinks, SevenZipPackedByTovrixComesBackWithItsLinks) {
  Scratch dir;
  sh("mkdir -p " + quote(dir / "in/src/lib") + " " + quote(dir / "in/src/doc") + " && cd " + quote(dir / "in/src") +
     " && printf 'elf' > lib/libx.so.1.2 && ln -s libx.so.1.2 lib/libx.so.1 && ln -s libx.so.1 lib/libx.so" +
     " && printf 'read me' > doc/README && ln -s lib libdir && ln -s ../lib/libx.so doc/uses");
  testing::Outcome packed = testing::runTovrix(dir, "pack -f 7z -o " + quote(dir.path()) + " " + quote(dir / "in/src"));
  ASSERT_EQ(packed.status, 0) << packed.err;

  Route route;
  ASSERT_TRUE(routeOf(dir / "src.7z", &route).ok());
  EXPECT_EQ(routeName(route.kind), std::string("engine-links"));
  EXPECT_EQ(route.links.size(), 4u);

  testing::Outcome out = testing::runTovrix(dir, "extract -o " + quote(dir / "out") + " " + quote(dir / "src.7z"));
  ASSERT_EQ(out.status, 0) << out.err;
  sh(engine7zz() + " x -bd -bso0 -snld -o" + quote(dir / "ref") + " " + quote(dir / "src.7z"));
  EXPECT_EQ(listTree(dir / "out"), listTree(dir / "in"));
  EXPECT_EQ(listTree(dir / "out"), listTree(dir / "ref"));
}

// A link that leads out of the output folder, or a name the engine would
// read as a pattern, is refused before anything is written, by every reader.
TEST(EngineLinks, UnsafeLinksAreRefusedBeforeAnythingIsWritten) {
  static const struct {
    const char* name;
    const char* link;
    const char* target;
    const char* verdict;
  } cases[] = {
      {"climbs", "d/up", "../../etc/passwd", msg::kBadLink},
      {"absolute", "d/abs", "/etc/passwd", msg::kBadLink},
      {"dangling", "d/gone", "missing", msg::kBadLink},
      {"pattern", "d/a*b", "file", msg::kUnverifiableLinks},
  };
  for (const auto& c : cases) {
    Scratch dir;
    sh("mkdir -p " + quote(dir / "d") + " && cd " + quote(dir.path()) + " && printf 'x' > d/file && ln -s " +
       quote(c.target) + " " + quote(c.link) + " && " + engine7zz() + " a -bd -bso0 -snl t.7z d");
    Route route;
    Status routed = routeOf(dir / "t.7z", &route);
    if (std::string(c.name) == "dangling") {
      // The target is read fine; only the made link shows it leads nowhere.
      EXPECT_TRUE(routed.ok()) << c.name;
    } else {
      ASSERT_FALSE(routed.ok()) << c.name;
      EXPECT_EQ(routed.error().text(), c.verdict) << c.name;
    }
    sh("mkdir -p " + quote(dir / "out"));
    testing::Outcome out = testing::runTovrix(dir, "extract -o " + quote(dir / "out") + " t.7z");
    EXPECT_EQ(out.status, 1) << c.name;
    EXPECT_EQ(out.err, std::string("t.7z：") + c.verdict + "\n") << c.name;
    EXPECT_EQ(testing::listNames(dir / "out"), std::vector<std::string>{}) << c.name;
  }
}

// Damaged data in an archive with links fails as a damaged archive of one
// file, naming no volume, and nothing is published or made.
TEST(EngineLinks, DamagedArchiveWithLinksPublishesNothing) {
  Scratch dir;
  sh("mkdir -p " + quote(dir / "in") + " && cd " + quote(dir / "in") +
     " && head -c 100000 /dev/urandom > big.bin && printf 'x' > f && ln -s f s && " + engine7zz() +
     " a -bd -bso0 -snl -mx=0 ../t.7z big.bin f s");
  std::string bytes = testing::readFile(dir / "t.7z");
  bytes[5000] ^= 0x55;
  testing::writeFile(dir / "t.7z", bytes);
  sh("mkdir -p " + quote(dir / "out"));
  testing::Outcome out = testing::runTovrix(dir, "extract -o " + quote(dir / "out") + " t.7z");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(out.err, "t.7z：压缩包已损坏\n");
  EXPECT_EQ(testing::listNames(dir / "out"), std::vector<std::string>{});
}

std::string rarFixtures() { return std::string(TOVRIX_TEST_DATA) + "/fixtures/rar"; }

// Hard links come out as second names of their files, or copies, with the
// file's data, never as empty files: cpio in each of GNU cpio's formats
// (with and without a symbolic link beside them), a 7Z packed with the
// engine's hard-link switch, and a RAR made by RARLAB's rar with -oh (the
// fixture links.rar, with a copy reference beside its hard link). Each
// tree is the one bsdtar writes (7-Zip's own for the 7Z, which bsdtar reads
// without its links, and for the RAR's copy reference).
TEST(EngineLinks, HardLinksComeBackWithTheirData) {
  static const struct {
    const char* name;
    const char* make;       // run in in/, writes ../NAME
    const char* reference;  // extracts $A into the current folder
    std::vector<std::string> tree;
    const char* route;
  } cases[] = {
      {"newc.cpio", "printf 'f\\ng\\nh\\ns\\n' | cpio -o -H newc --quiet > ../newc.cpio", "bsdtar -xf \"$A\"",
       {"f 4", "g 4", "h 4", "s -> f"}, "engine-links"},
      {"crc.cpio", "printf 'f\\ng\\nh\\ns\\n' | cpio -o -H crc --quiet > ../crc.cpio", "bsdtar -xf \"$A\"",
       {"f 4", "g 4", "h 4", "s -> f"}, "engine-links"},
      {"odc.cpio", "printf 'f\\ng\\nh\\n' | cpio -o -H odc --quiet > ../odc.cpio", "bsdtar -xf \"$A\"",
       {"f 4", "g 4", "h 4"}, "engine"},
      {"bin.cpio", "printf 'f\\ng\\nh\\n' | cpio -o -H bin --quiet > ../bin.cpio", "bsdtar -xf \"$A\"",
       {"f 4", "g 4", "h 4"}, "engine"},
      {"hard.7z", "ZZ a -bd -bso0 -snh -snl ../hard.7z f g h s", "ZZ x -bd -bso0 -snld \"$A\"",
       {"f 4", "g 4", "h 4", "s -> f"}, "engine-links"},
      // bsdtar writes the RAR's copy reference (same.txt) as an empty file.
      {"links.rar", "cp \"$RAR\"/links.rar ..", "ZZ x -bd -bso0 -snld \"$A\"",
       {"docs/", "docs/copy.txt 27", "docs/current/", "docs/current/readme.txt 27",
        "docs/latest -> current/readme.txt", "docs/now -> current", "docs/same.txt 27"},
       "engine-links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    const std::string env = "ZZ() { " + engine7zz() + " \"$@\"; }; RAR=" + quote(rarFixtures()) + "; A=" +
                            quote(dir / c.name) + "; ";
    sh(env + "mkdir -p " + quote(dir / "in") + " && cd " + quote(dir / "in") +
       " && printf 'data' > f && ln f g && ln f h && ln -s f s && " + c.make);
    Route route;
    ASSERT_TRUE(routeOf(dir / c.name, &route).ok());
    EXPECT_EQ(routeName(route.kind), std::string(c.route));

    testing::Outcome out = testing::runTovrix(dir, "extract --keep-folder -o " + quote(dir / "out") + " " + c.name);
    ASSERT_EQ(out.status, 0) << out.err;
    const std::string result = out.out.substr(0, out.out.find('\n'));
    EXPECT_EQ(listTree(result), c.tree);
    sh(env + "mkdir -p " + quote(dir / "ref") + " && cd " + quote(dir / "ref") + " && " + c.reference);
    EXPECT_EQ(listTree(result), listTree(dir / "ref"));
    for (const std::string& line : c.tree) {
      const size_t space = line.find(' ');
      if (space == std::string::npos || line.find(" -> ") != std::string::npos) continue;
      const std::string path = line.substr(0, space);
      EXPECT_EQ(testing::readFile(result + "/" + path), testing::readFile(dir / "ref/" + path)) << path;
      if (line.ends_with(" 4")) {
        EXPECT_EQ(testing::readFile(result + "/" + path), "data") << path;
      }
    }
  }
}

// A hard link names another entry by its path in the archive: one that
// leads out, is absolute, names the link itself or passes another link is
// refused before anything is written.
TEST(EngineLinks, HardLinkTargetsAreEntryPaths) {
  static const struct {
    const char* target;
    bool valid;
  } cases[] = {
      {"d/f", true},   {"../f", false},    {"d/../../f", false}, {"/etc/passwd", false},
      {"d\\..\\..\\f", false}, {"h", false}, {"", false}, {"s/f", false},
  };
  Scratch dir;
  sh("mkdir -p " + quote(dir / "d") + " && cd " + quote(dir.path()) + " && printf 'x' > d/f && " + engine7zz() +
     " a -bd -bso0 t.7z d");
  for (const auto& c : cases) {
    std::vector<EngineLink> links(2);
    links[0].name = "s";
    links[0].target = "d";
    links[1].name = "h";
    links[1].target = c.target;
    links[1].size = 1;
    links[1].hard = true;
    if (std::string(c.target) == "s/f") links[1].name = "s/h";
    Status read = readEngineLinkTargets(testing::realEngine(), Context::background(), dir / "t.7z", "", &links);
    EXPECT_EQ(read.ok(), c.valid) << c.target;
    if (!c.valid) {
      EXPECT_EQ(read.error().text(), msg::kBadLink) << c.target;
    }
  }
}

// LHA, as a Unix packer writes it (level-2 headers with the Unix mode): a
// link is a folder entry named "name|target". Our LHA member, with the
// CRC-16 of its data and of its header filled in as bsdtar checks them.
std::string lhaMember(const std::string& folder, const std::string& name, const std::string& method,
                      unsigned mode, const std::string& data) {
  auto crc16 = [](std::string_view bytes) {
    unsigned crc = 0;
    for (unsigned char b : bytes) {
      crc ^= b;
      for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
  };
  auto le16 = [](unsigned v) { return std::string{char(v & 0xff), char((v >> 8) & 0xff)}; };
  auto le32 = [&](uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); };
  std::string dir = folder;
  for (char& c : dir) c = c == '/' ? '\xFF' : c;
  // Extended headers: type, data, then the size of the next one.
  const std::string ext[] = {std::string(1, '\0') + le16(0), "\x01" + name, "\x02" + dir, "\x50" + le16(mode)};
  std::string body;
  for (size_t i = 0; i < std::size(ext); ++i) body += ext[i] + le16(i + 1 < std::size(ext) ? ext[i + 1].size() + 2 : 0);
  std::string base = method + le32(data.size()) + le32(data.size()) + le32(1700000000) + "\x20\x02" +
                     le16(crc16(data)) + "U";
  std::string header = le16(2 + base.size() + 2 + body.size()) + base + le16(ext[0].size() + 2) + body;
  const size_t crc_at = 2 + base.size() + 2 + 1;
  const std::string crc = le16(crc16(header));
  header.replace(crc_at, 2, crc);
  return header + data;
}

// LHA links: a file link and a folder link come out as bsdtar makes them;
// one that leads out is refused with nothing written; a file whose name
// holds a "|" is an ordinary file (the engine's own reading, which bsdtar
// shares for a file's mode).
TEST(EngineLinks, LhaLinksAreMadeUnderTheLinkRules) {
  const std::string end(1, '\0');
  const std::string files = lhaMember("d/", "f.txt", "-lh0-", 0100644, "hello\n") +
                            lhaMember("d/sub/", "g.txt", "-lh0-", 0100644, "inner\n");
  static const struct {
    const char* what;
    const char* link;    // the link's member name, "" for none
    unsigned mode;
    const char* method;
    const char* verdict;  // "" when it extracts as bsdtar does
    std::vector<std::string> tree;
  } cases[] = {
      {"file link", "link|f.txt", 0120777, "-lhd-", "", {"d/", "d/f.txt 6", "d/link -> f.txt", "d/sub/", "d/sub/g.txt 6"}},
      {"folder link", "up|sub", 0120777, "-lhd-", "", {"d/", "d/f.txt 6", "d/sub/", "d/sub/g.txt 6", "d/up -> sub"}},
      {"leads out", "out|../../etc", 0120777, "-lhd-", msg::kBadLink, {}},
      {"absolute", "abs|/etc", 0120777, "-lhd-", msg::kBadLink, {}},
      {"a file with a bar", "a|b.txt", 0100644, "-lh0-", "", {"d/", "d/a|b.txt 1", "d/f.txt 6", "d/sub/", "d/sub/g.txt 6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    const std::string data = std::string(c.method) == "-lhd-" ? "" : "x";
    testing::writeFile(dir / "t.lzh", files + lhaMember("d/", c.link, c.method, c.mode, data) + end);
    testing::Outcome out = testing::runTovrix(dir, "extract --keep-folder -o " + quote(dir / "out") + " t.lzh");
    if (*c.verdict) {
      EXPECT_EQ(out.status, 1);
      EXPECT_EQ(out.err, std::string("t.lzh：") + c.verdict + "\n");
      EXPECT_EQ(testing::listNames(dir / "out"), std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(listTree(dir / "out/t"), c.tree);
    if (c.mode == 0120777) {
      sh("mkdir -p " + quote(dir / "bsd") + " && bsdtar -xf " + quote(dir / "t.lzh") + " -C " + quote(dir / "bsd"));
      EXPECT_EQ(listTree(dir / "out/t"), listTree(dir / "bsd"));
    }
    EXPECT_EQ(testing::readFile(dir / "out/t/d/sub/g.txt"), "inner\n");
  }
}

}  // namespace
}  // namespace tovrix
