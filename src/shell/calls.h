// The window's thread model: where calls run and how they reach the main thread.
//
// GTK and WebKit are used on the main thread only. A bound method, the
// start-up hook and the before-close hook each run on a thread of their own
// (start). They reach the main thread through one MainLoop queue (post),
// and a thread that needs the main thread's answer, a dialog's, waits for it
// (waitOnLoop) until it comes or the calls are closed.
//
// Shutdown, on the main thread, in this order (the window does it in one
// place, Shell::shutDown):
//   close()        nothing posted runs any more; every thread waiting in
//                  waitOnLoop returns "the window has closed"
//   joinAll()      every call and hook has returned
//   discardLeft()  what they posted meanwhile is discarded (each task's
//                  discard action), on the main thread
#pragma once

#include <glib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "shell/main_loop.h"

namespace tovrix {

class Calls {
 public:
  // How the main thread hands an answer back to a waiting thread; called
  // at most once counts (later answers are dropped).
  template <typename T>
  using Answer = std::function<void(Result<T>)>;

  Calls() = default;
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // Runs `work` on a thread of its own. A finished thread is joined when the
  // next one starts; joinAll waits for the rest. Any thread.
  void start(std::function<void()> work);

  // Hands a task to the main loop (see MainLoop). Any thread.
  void post(MainLoop::Task task) { loop_.post(std::move(task)); }
  void post(std::function<void()> run) { loop_.post(std::move(run)); }

  // Runs `begin` on the main loop and waits until it answers through its
  // callback, or the calls are closed. On the main thread itself the loop
  // turns meanwhile. Any thread.
  template <typename T>
  Result<T> waitOnLoop(std::function<void(Answer<T>)> begin);

  // True once close() has run. Any thread.
  bool closed();

  // The steps of shutdown, main thread only, in this order.
  void close();
  void joinAll();
  void discardLeft() { loop_.discardAll(); }

 private:
  template <typename T>
  bool answered(const std::optional<T>& answer) {
    std::lock_guard lock(waitMu_);
    return answer.has_value();
  }

  std::vector<std::thread> takeFinished();

  MainLoop loop_;

  std::mutex threadsMu_;
  std::map<uint64_t, std::thread> running_;
  std::vector<uint64_t> finished_;
  uint64_t next_ = 0;

  std::mutex waitMu_;
  std::condition_variable waitCv_;
  bool closed_ = false;
};

template <typename T>
Result<T> Calls::waitOnLoop(std::function<void(Answer<T>)> begin) {
  auto answer = std::make_shared<std::optional<Result<T>>>();
  Answer<T> done = [this, answer](Result<T> result) {
    std::lock_guard lock(waitMu_);
    if (!answer->has_value()) answer->emplace(std::move(result));
    waitCv_.notify_all();
  };
  if (g_main_context_is_owner(g_main_context_default())) {
    // Called on the main thread itself: answer while the loop turns.
    if (!closed()) begin(done);
    while (!closed() && !answered(*answer)) g_main_context_iteration(nullptr, TRUE);
  } else {
    loop_.post([this, begin, done] {
      if (!closed()) begin(done);
    });
  }
  std::unique_lock lock(waitMu_);
  waitCv_.wait(lock, [&] { return answer->has_value() || closed_; });
  if (answer->has_value()) return std::move(**answer);
  return Error::system("the window has closed");
}

}  // namespace tovrix
