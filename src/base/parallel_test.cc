#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tovrix {
namespace {

TEST(RunTasks, RunsEveryTaskOnce) {
  std::mutex mu;
  std::multiset<int64_t> seen;
  std::atomic<int> max_worker{0};
  ASSERT_TRUE(runTasks(Context::background(), 1000, 8, [&](int64_t t, int worker) {
                std::lock_guard lock(mu);
                seen.insert(t);
                max_worker = std::max(max_worker.load(), worker);
                return Status();
              }).ok());
  ASSERT_EQ(seen.size(), 1000u);
  for (int64_t t = 0; t < 1000; ++t) EXPECT_EQ(seen.count(t), 1u) << t;
  EXPECT_LT(max_worker.load(), 8);
}

TEST(RunTasks, ReportsTheLowestFailureAfterEveryTaskBelowIt) {
  // Tasks 300 and 700 fail; whatever order the threads meet them in, the
  // answer is 300, and every task below 300 has completed.
  std::vector<std::atomic<bool>> done(1000);
  int64_t failed = -1;
  Status s = runTasks(Context::background(), 1000, 8,
                      [&](int64_t t, int) -> Status {
                        if (t == 300 || t == 700) return Error::user("task " + std::to_string(t));
                        done[size_t(t)] = true;
                        return Status();
                      },
                      &failed);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "task 300");
  EXPECT_EQ(failed, 300);
  for (int64_t t = 0; t < 300; ++t) EXPECT_TRUE(done[size_t(t)]) << t;
}

TEST(RunTasks, StopsOnCancellation) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<int64_t> ran{0};
  Status s = runTasks(ctx, 100000, 4, [&](int64_t t, int) {
    if (t == 10) cancel();
    // Later tasks wait for the cancel, so that a busy machine cannot run
    // them all before task 10 gets its turn.
    if (t > 10) ctx.waitFor(std::chrono::seconds(30));
    ++ran;
    return Status();
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::kCancelled);
  EXPECT_LT(ran.load(), 100000);
}

// Helper threads are started once and reused by every later call, also
// after a call that failed or was cancelled; calls from several threads at
// once each see distinct worker numbers below their own bound.
TEST(RunTasks, ReusesThePoolAcrossCallsFailuresAndCancellations) {
  auto run = [](int threads) {
    return runTasks(Context::background(), 64, threads, [](int64_t, int) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return Status();
    });
  };
  ASSERT_TRUE(run(4).ok());
  const int started = poolThreadsStarted();
  EXPECT_GE(started, 1);
  EXPECT_LE(started, kMaxPoolThreads);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(4).ok());
  EXPECT_EQ(poolThreadsStarted(), started);

  EXPECT_FALSE(runTasks(Context::background(), 64, 4, [](int64_t t, int) {
                 return t == 5 ? Status(Error::user("bad")) : Status();
               }).ok());
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // The tasks take a while, so the ones after the cancel see it: tasks
  // that take nothing could all be done before it lands.
  EXPECT_FALSE(runTasks(ctx, 64, 4, [&](int64_t t, int) {
                 if (t == 3) cancel();
                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
                 return Status();
               }).ok());
  ASSERT_TRUE(run(4).ok());
  EXPECT_EQ(poolThreadsStarted(), started);

  // One task, or one thread allowed: no helper at all.
  std::atomic<int> highest{-1};
  ASSERT_TRUE(runTasks(Context::background(), 1, 8, [&](int64_t, int w) {
                highest = std::max(highest.load(), w);
                return Status();
              }).ok());
  EXPECT_EQ(highest.load(), 0);
}

TEST(RunTasks, ConcurrentCallsKeepTheirWorkerNumbersApart) {
  auto call = [](std::atomic<bool>* clash) {
    std::vector<std::atomic<int>> busy(3);
    Status s = runTasks(Context::background(), 200, 3, [&](int64_t, int w) {
      if (w < 0 || w >= 3 || busy[size_t(w)].fetch_add(1) != 0) *clash = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (w >= 0 && w < 3) busy[size_t(w)].fetch_sub(1);
      return Status();
    });
    if (!s.ok()) *clash = true;
  };
  std::atomic<bool> clash{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back(call, &clash);
  for (auto& t : callers) t.join();
  EXPECT_FALSE(clash.load());
  EXPECT_LE(poolThreadsStarted(), kMaxPoolThreads);
}

}  // namespace
}  // namespace tovrix
