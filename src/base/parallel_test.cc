#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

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

}  // namespace
}  // namespace tovrix
