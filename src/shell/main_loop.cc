/*
 * Tasks from any thread gather in one deque under the mutex, and an idle source runs them in
 * batches with the mutex released. A task may therefore call post() or close() itself. The
 * destructor closes first and discards second, so no batch can start while the leftovers are being
 * released.
 */
#include "shell/main_loop.h"

namespace tovrix {

MainLoop::~MainLoop() {
  close();
  discardAll();
}

void MainLoop::post(Task task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
  if (!closed_ && source_ == 0) {
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoop::dispatch, this, nullptr);
  }
}

gboolean MainLoop::dispatch(gpointer self) {
  auto* loop = static_cast<MainLoop*>(self);
  std::deque<Task> batch;
  {
    std::lock_guard lock(loop->mu_);
    // This source ends when dispatch returns, so its id is cleared first: post() can schedule a
    // new one, and close() does not remove a source already running.
    loop->source_ = 0;
    if (loop->closed_) return G_SOURCE_REMOVE;
    batch.swap(loop->tasks_);
  }
  while (!batch.empty()) {
    Task task = std::move(batch.front());
    batch.pop_front();
    bool closed;
    {
      std::lock_guard lock(loop->mu_);
      closed = loop->closed_;
    }
    if (closed) {
      // Closed by an earlier task of this batch: keep the rest for discardAll.
      std::lock_guard lock(loop->mu_);
      // Pushing to the front in reverse keeps the order: with task A and batch B, C, the queue
      // becomes C, then B C, then A B C.
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) loop->tasks_.push_front(std::move(*it));
      loop->tasks_.push_front(std::move(task));
      break;
    }
    if (task.run) task.run();
  }
  return G_SOURCE_REMOVE;
}

void MainLoop::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (source_ != 0) {
    g_source_remove(source_);
    source_ = 0;
  }
}

void MainLoop::discardAll() {
  std::deque<Task> left;
  {
    std::lock_guard lock(mu_);
    left.swap(tasks_);
  }
  for (Task& task : left) {
    if (task.discard) task.discard();
  }
}

}  // namespace tovrix
