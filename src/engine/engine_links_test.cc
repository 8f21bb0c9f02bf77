// Symbolic and hard links in archives the engine reads: the targets are
// checked before anything is written, the engine writes all but the links,
// and the links are made last inside the output folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/messages.h"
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

// cpio: a symbolic link's target comes from the listing; hard links come
// out as the same file with its data, never as an empty file.
TEST(EngineLinks, CpioLinksKeepTheirData) {
  Scratch dir;
  sh("mkdir -p " + quote(dir / "in") + " && cd " + quote(dir / "in") +
     " && printf 'data' > f && ln f g && ln f h && ln -s f s && printf 'f\\ng\\nh\\ns\\n' | cpio -o -H newc --quiet > "
     "../t.cpio");
  Route route;
  ASSERT_TRUE(routeOf(dir / "t.cpio", &route).ok());
  EXPECT_EQ(routeName(route.kind), std::string("engine-links"));
  testing::Outcome out = testing::runTovrix(dir, "extract -o " + quote(dir / "out") + " t.cpio");
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(listTree(dir / "out/t"), (std::vector<std::string>{"f 4", "g 4", "h 4", "s -> f"}));
  sh("mkdir -p " + quote(dir / "bsd") + " && bsdtar -xf " + quote(dir / "t.cpio") + " -C " + quote(dir / "bsd"));
  EXPECT_EQ(listTree(dir / "out/t"), listTree(dir / "bsd"));
}

}  // namespace
}  // namespace tovrix
