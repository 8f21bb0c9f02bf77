#include "shell/calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tovrix {
namespace {

void turnUntil(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, FALSE);
}

TEST(Calls, AThreadWaitingOnTheLoopGetsTheMainThreadsAnswer) {
  Calls calls;
  std::atomic<bool> returned = false;
  Result<std::string> got = Error::system("unset");
  std::thread::id ranOn;
  calls.start([&] {
    got = calls.waitOnLoop<std::string>([&](Calls::Answer<std::string> done) {
      ranOn = std::this_thread::get_id();
      done(std::string("答案"));
      done(std::string("a second answer is dropped"));
    });
    returned = true;
  });
  turnUntil([&] { return returned.load(); });
  calls.joinAll();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "答案");
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Calls, OnTheMainThreadTheLoopTurnsUntilTheAnswer) {
  // The main thread is the one that owns the loop's context, as while GTK runs.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  Calls calls;
  Result<std::string> got = calls.waitOnLoop<std::string>([&](Calls::Answer<std::string> done) {
    // Answered later by the loop, as a dialog answers.
    calls.post([done] { done(std::string("later")); });
  });
  g_main_context_release(nullptr);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "later");
}

// Shutdown in its order: a thread waiting for an answer that never comes is
// released by close(), joinAll() waits for it, and what it posted meanwhile
// is discarded without running.
TEST(Calls, ShutdownReleasesWaitersJoinsThemAndDiscardsWhatTheyPosted) {
  Calls calls;
  std::atomic<bool> asked = false;
  std::atomic<int> ran = 0, discarded = 0;
  Result<std::string> got = std::string("unset");
  calls.start([&] {
    got = calls.waitOnLoop<std::string>([&](Calls::Answer<std::string>) { asked = true; });
    // A call's answer, posted after the window closed.
    calls.post(MainLoop::Task{[&] { ++ran; }, [&] { ++discarded; }});
  });
  turnUntil([&] { return asked.load(); });
  calls.close();
  calls.joinAll();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "the window has closed");
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(discarded, 0);
  calls.discardLeft();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(discarded, 1);
  // Once closed, a wait returns at once and asks nothing.
  bool begun = false;
  Result<int> late = calls.waitOnLoop<int>([&](Calls::Answer<int>) { begun = true; });
  EXPECT_FALSE(late.ok());
  EXPECT_FALSE(begun);
}

TEST(Calls, JoinAllWaitsForThreadsStartedByThreadsBeingJoined) {
  Calls calls;
  std::atomic<int> finished = 0;
  calls.start([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    calls.start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++finished;
    });
    ++finished;
  });
  calls.joinAll();
  EXPECT_EQ(finished, 2);
}

TEST(Calls, ManyShortCallsAreJoinedAsTheyFinish) {
  Calls calls;
  std::atomic<int> finished = 0;
  for (int i = 0; i < 200; ++i) calls.start([&] { ++finished; });
  calls.joinAll();
  EXPECT_EQ(finished, 200);
}

}  // namespace
}  // namespace tovrix
