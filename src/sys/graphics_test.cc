/*
 * Checks the software-rendering answer against a scratch folder and a map that stands in for the
 * environment, so neither the machine's GPU nor its real variables matter. The steps build on each
 * other: the node made early on stays usable while the switches are tried.
 */
#include "sys/graphics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "test_support.h"

namespace tovrix {
namespace {

// The environment rendersInSoftware sees, set per case.
std::map<std::string, std::string> variables;

const char* lookUp(const char* name) {
  auto found = variables.find(name);
  // The pointer is into the map's own string, so it holds only until that entry changes.
  return found == variables.end() ? nullptr : found->second.c_str();
}

TEST(Graphics, SoftwareRenderingIsSeenFromTheRenderNodesAndMesasSwitches) {
  testing::Scratch dri;
  const std::string folder = dri.path();
  variables.clear();
  EXPECT_TRUE(rendersInSoftware(folder + "/missing", lookUp)) << "no DRM folder: no GPU";
  EXPECT_TRUE(rendersInSoftware(folder, lookUp)) << "no render node";
  testing::writeFile(folder + "/card0", "");
  EXPECT_TRUE(rendersInSoftware(folder, lookUp)) << "a card without a render node (display only)";
  testing::writeFile(folder + "/renderD128", "");
  // A plain file will do, since only the name and the access rights are looked at; the mode is set
  // outright so that the umask has no say.
  ASSERT_EQ(chmod((folder + "/renderD128").c_str(), 0600), 0);
  EXPECT_FALSE(rendersInSoftware(folder, lookUp)) << "a render node this process may open";

  const struct {
    const char* name;
    const char* value;
    bool software;
  } switches[] = {
      {"LIBGL_ALWAYS_SOFTWARE", "1", true},     {"LIBGL_ALWAYS_SOFTWARE", "true", true},
      {"LIBGL_ALWAYS_SOFTWARE", "0", false},    {"LIBGL_ALWAYS_SOFTWARE", "", false},
      {"GALLIUM_DRIVER", "llvmpipe", true},     {"GALLIUM_DRIVER", "softpipe", true},
      {"GALLIUM_DRIVER", "radeonsi", false},    {"GALLIUM_DRIVER", "iris", false},
  };
  for (const auto& s : switches) {
    // Replaces the whole map, so each case sees one switch alone; with the node usable, only that
    // switch can make the answer true.
    variables = {{s.name, s.value}};
    EXPECT_EQ(rendersInSoftware(folder, lookUp), s.software) << s.name << "=" << s.value;
  }
  variables.clear();

  if (geteuid() != 0) {  // root may open anything
    ASSERT_EQ(chmod((folder + "/renderD128").c_str(), 0), 0);
    EXPECT_TRUE(rendersInSoftware(folder, lookUp)) << "a render node this process may not open";
  }
}

}  // namespace
}  // namespace tovrix
