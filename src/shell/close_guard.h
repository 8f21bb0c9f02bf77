// The way every quit goes: through the before-close hook.
//
// A quit, whether asked by the page, by the service or by the window's close
// command, runs the hook on a thread of its own (so it may ask a question
// through the Window) and closes the window only when the hook lets it. One
// check runs at a time: a request while one runs is dropped, except that a
// quit asked by the service is checked again once the running check keeps
// the window open. Without a hook every quit closes at once. A hook that
// throws keeps the window open. Main thread only.
#pragma once

#include <functional>

#include "desktop/window.h"
#include "shell/calls.h"

namespace tovrix {

class CloseGuard {
 public:
  using Hook = std::function<bool(Window&)>;  // true keeps the window open

  // `hook` (may be empty), `window` and `calls` must outlive the guard;
  // `closeNow` closes the window.
  CloseGuard(const Hook& hook, Window& window, Calls& calls, std::function<void()> closeNow);
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;

  void request(bool byService);

 private:
  void checked(bool keepOpen);

  const Hook& hook_;
  Window& window_;
  Calls& calls_;
  std::function<void()> closeNow_;
  bool checking_ = false;
  bool recheck_ = false;
};

}  // namespace tovrix
