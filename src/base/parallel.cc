#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tovrix {

Status runTasks(const Context& ctx, int64_t count, int max_threads,
                const std::function<Status(int64_t task, int worker)>& task, int64_t* failed) {
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> lowest_failed{count};
  std::mutex mu;
  std::optional<Error> error;

  auto work = [&](int worker) {
    for (;;) {
      // Tasks are handed out in rising order, so one handed out below the
      // lowest failure always runs to its end.
      int64_t t = next.fetch_add(1);
      if (t >= count || t > lowest_failed.load()) return;
      Status s = ctx.check();
      if (s.ok()) s = task(t, worker);
      if (s.ok()) continue;
      std::lock_guard lock(mu);
      if (t < lowest_failed.load()) {
        lowest_failed = t;
        error = s.error();
      }
    }
  };

  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  int64_t threads = std::min<int64_t>({count, int64_t(max_threads), int64_t(cores)});
  std::vector<std::thread> pool;
  for (int64_t i = 1; i < threads; ++i) pool.emplace_back(work, int(i));
  work(0);
  for (auto& t : pool) t.join();
  if (!error) return Status();
  if (failed) *failed = lowest_failed.load();
  return *error;
}

}  // namespace tovrix
