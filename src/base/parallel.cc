#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tovrix {

namespace {

// One call of runTasks as the pool sees it: the loop each helper runs, how
// many helpers it wants, and how many are running it.
struct Batch {
  std::function<void(int worker)> loop;
  int wanted = 0;   // helpers wanted; worker numbers 1 .. wanted
  int joined = 0;   // helpers that took it so far
  int running = 0;  // helpers inside `loop` now
  bool closed = false;
  std::condition_variable idle;  // `running` fell to 0
};

// The process-wide pool: threads wait for batches that want helpers and
// run their loops. Made once and never destroyed, so that its threads may
// outlive every static object (they are detached and end with the process).
class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool;
    return *pool;
  }

  // Offers `batch` to the helpers, starting threads (up to the bound) so
  // that the pool holds at least as many as the batch wants.
  void offer(const std::shared_ptr<Batch>& batch) {
    int start = 0;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(batch);
      int want = std::min(batch->wanted, kMaxPoolThreads);
      start = std::max(0, want - threads_.load());
      threads_.fetch_add(start);
      work_.notify_all();
    }
    // Started outside the lock, so that the threads already there take
    // the batch meanwhile.
    for (int i = 0; i < start; ++i) std::thread(&Pool::serve, this).detach();
  }

  // Takes the batch back from the helpers that have not joined it yet and
  // waits until those that did have left its loop.
  void close(const std::shared_ptr<Batch>& batch) {
    std::unique_lock lock(mu_);
    batch->closed = true;
    std::erase(queue_, batch);
    batch->idle.wait(lock, [&] { return batch->running == 0; });
  }

  int started() const { return threads_.load(); }

 private:
  Pool() = default;

  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      std::shared_ptr<Batch> batch = queue_.front();
      int worker = ++batch->joined;
      if (batch->joined >= batch->wanted) queue_.pop_front();
      batch->running += 1;
      lock.unlock();
      batch->loop(worker);
      lock.lock();
      if (--batch->running == 0 && batch->closed) batch->idle.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<Batch>> queue_;  // batches still wanting helpers
  std::atomic<int> threads_{0};
};

}  // namespace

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

  // Read once: the system reads its list of cores on every call.
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  int64_t threads = std::min<int64_t>({count, int64_t(max_threads), int64_t(cores), int64_t(kMaxPoolThreads) + 1});
  if (threads > 1) {
    auto batch = std::make_shared<Batch>();
    batch->loop = work;
    batch->wanted = int(threads - 1);
    Pool::get().offer(batch);
    work(0);
    Pool::get().close(batch);
  } else {
    work(0);
  }
  if (!error) return Status();
  if (failed) *failed = lowest_failed.load();
  return *error;
}

int poolThreadsStarted() { return Pool::get().started(); }

}  // namespace tovrix
