/*
 * Grows one scratch folder from no node to an accessible one and checks the answer after each
 * step, so the order of the steps matters.
 */
#include "shell/renderer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "test_support.h"

namespace tovrix {
namespace {

TEST(Renderer, SoftwareRenderingIsSeenFromTheRenderNodesAndMesasSwitch) {
  testing::Scratch dri;
  const std::string folder = dri.path();
  EXPECT_TRUE(rendersInSoftware(folder + "/missing", nullptr)) << "no DRM folder: no GPU";
  EXPECT_TRUE(rendersInSoftware(folder, nullptr)) << "no render node";
  std::ofstream(folder + "/card0") << "";
  EXPECT_TRUE(rendersInSoftware(folder, nullptr)) << "a card without a render node";
  std::ofstream(folder + "/renderD128") << "";
  // Sets the mode outright, so the umask cannot affect the next check.
  ASSERT_EQ(chmod((folder + "/renderD128").c_str(), 0600), 0);
  EXPECT_FALSE(rendersInSoftware(folder, nullptr)) << "a render node this process may open";
  // The node is accessible by now, so a true result can only come from the switch's value.
  const struct {
    const char* value;
    bool software;
  } switches[] = {{"1", true}, {"true", true}, {"0", false}, {"", false}};
  for (const auto& s : switches) EXPECT_EQ(rendersInSoftware(folder, s.value), s.software) << s.value;
  // Root passes access checks whatever the mode bits, so mode 0 would refuse it nothing.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod((folder + "/renderD128").c_str(), 0), 0);
    EXPECT_TRUE(rendersInSoftware(folder, nullptr)) << "a render node this process may not open";
  }
}

}  // namespace
}  // namespace tovrix
