// Cancellation context: the one way a job is told to stop.
//
// A Context is a cheap, copyable handle. It ends when its cancel function is
// called, when its deadline passes, or when its parent ends; once ended it
// stays ended and reports why (cancelled or deadline exceeded). Readers and
// walks call check() at every step; a child process registers an onEnd
// action so that it is killed the moment the context ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace tovrix {

class ContextState;

// Keeps an onEnd action registered; dropping it unregisters the action.
class EndHook {
 public:
  EndHook() = default;
  EndHook(std::shared_ptr<ContextState> state, unsigned long id) : state_(std::move(state)), id_(id) {}
  EndHook(EndHook&& other) noexcept { *this = std::move(other); }
  EndHook& operator=(EndHook&& other) noexcept;
  EndHook(const EndHook&) = delete;
  EndHook& operator=(const EndHook&) = delete;
  ~EndHook() { reset(); }
  void reset();

 private:
  std::shared_ptr<ContextState> state_;
  unsigned long id_ = 0;
};

using CancelFn = std::function<void()>;

// Calls a cancel function once when the scope ends, however it ends: the
// child context of a time limit or a job is released on every way out.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(CancelFn cancel) : cancel_(std::move(cancel)) {}
  ~ReleaseOnExit() {
    if (cancel_) cancel_();
  }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  CancelFn cancel_;
};

class Context {
 public:
  // The root context: never ends by itself.
  static Context background();
  // A child that ends when `cancel` is called or the parent ends.
  static std::pair<Context, CancelFn> withCancel(const Context& parent);
  // A child that also ends after `timeout`.
  static std::pair<Context, CancelFn> withTimeout(const Context& parent,
                                                  std::chrono::steady_clock::duration timeout);

  bool done() const;
  // The reason the context ended; only meaningful once done().
  Error error() const;
  // Success while running, the context's error once it has ended.
  Status check() const;
  // Runs `action` once when the context ends (at once if it has already
  // ended). The action runs on whichever thread ends the context and must not
  // block.
  [[nodiscard]] EndHook onEnd(std::function<void()> action) const;
  // Blocks until the context ends or `timeout` passes; true if it ended.
  bool waitFor(std::chrono::steady_clock::duration timeout) const;

 private:
  explicit Context(std::shared_ptr<ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<ContextState> state_;
};

}  // namespace tovrix
