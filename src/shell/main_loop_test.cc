/*
 * Turns the default GLib main context by hand to check the posting order across threads and what
 * closing leaves behind. Posted tasks do nothing until turnUntil iterates the context.
 */
#include "shell/main_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tovrix {
namespace {

void turnUntil(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

TEST(MainLoop, TasksRunOnTheLoopInTheOrderPosted) {
  MainLoop loop;
  std::vector<int> ran;
  std::thread poster([&] {
    for (int i = 0; i < 500; ++i) loop.post([&ran, i] { ran.push_back(i); });
  });
  // Joined before the loop turns, so ran is touched by this thread alone.
  poster.join();
  turnUntil([&] { return ran.size() == 500; });
  for (int i = 0; i < 500; ++i) ASSERT_EQ(ran[size_t(i)], i);
}

TEST(MainLoop, AfterClosingNothingRunsAndWhatIsLeftIsDiscarded) {
  MainLoop loop;
  int ran = 0, discarded = 0;
  loop.post([&] { ++ran; });
  loop.post([&] { loop.close(); });
  loop.post(MainLoop::Task{[&] { ++ran; }, [&] { ++discarded; }});
  bool marker = false;
  // A source of its own tells when the loop's batch has been dispatched.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &marker, nullptr);
  turnUntil([&] { return marker; });
  // The second task closes the loop while the third is already in the same batch, so the third is
  // put back without being run or discarded.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(discarded, 0);
  loop.post(MainLoop::Task{[&] { ++ran; }, [&] { ++discarded; }});
  loop.discardAll();
  EXPECT_EQ(ran, 1);
  // The third task and the one queued after closing.
  EXPECT_EQ(discarded, 2);
}

}  // namespace
}  // namespace tovrix
