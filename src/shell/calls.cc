/*
 * Gives each piece of work its own thread and joins it later, from the next start or from joinAll.
 * Threads are joined with threadsMu_ released, because an ending thread needs that lock to record
 * its id.
 */
#include "shell/calls.h"

namespace tovrix {

void Calls::start(std::function<void()> work) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(threadsMu_);
    done = takeFinished();
    uint64_t id = next_++;
    // The lock is held until the handle is stored, so even work that ends at once cannot report an
    // id before it is in running_.
    running_.emplace(id, std::thread([this, id, work = std::move(work)] {
                       work();
                       std::lock_guard lock(threadsMu_);
                       finished_.push_back(id);
                     }));
  }
  for (std::thread& thread : done) thread.join();
}

std::vector<std::thread> Calls::takeFinished() {
  std::vector<std::thread> done;
  for (uint64_t id : finished_) {
    auto found = running_.find(id);
    // joinAll may have taken this thread before it recorded its id.
    if (found == running_.end()) continue;
    done.push_back(std::move(found->second));
    running_.erase(found);
  }
  finished_.clear();
  return done;
}

bool Calls::closed() {
  std::lock_guard lock(waitMu_);
  return closed_;
}

void Calls::close() {
  loop_.close();
  std::lock_guard lock(waitMu_);
  closed_ = true;
  waitCv_.notify_all();
}

void Calls::joinAll() {
  // A thread being joined may start another (a call's hook): loop until
  // none is left.
  while (true) {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(threadsMu_);
      finished_.clear();
      for (auto& [id, thread] : running_) all.push_back(std::move(thread));
      running_.clear();
    }
    if (all.empty()) return;
    for (std::thread& thread : all) thread.join();
  }
}

}  // namespace tovrix
