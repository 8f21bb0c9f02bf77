/*
 * Carries a quit from request to the hook's own thread and back to checked on the main loop, so
 * the two flags are touched on the main thread alone.
 */
#include "shell/close_guard.h"

#include <exception>

namespace tovrix {

CloseGuard::CloseGuard(const Hook& hook, Window& window, Calls& calls, std::function<void()> closeNow)
    : hook_(hook), window_(window), calls_(calls), closeNow_(std::move(closeNow)) {}

void CloseGuard::request(bool byService) {
  if (checking_) {
    if (byService) recheck_ = true;
    return;
  }
  if (!hook_) {
    closeNow_();
    return;
  }
  checking_ = true;
  recheck_ = false;
  calls_.start([this] {
    bool keepOpen = true;
    try {
      keepOpen = hook_(window_);
    } catch (const std::exception&) {
      keepOpen = true;
    }
    calls_.post([this, keepOpen] { checked(keepOpen); });
  });
}

void CloseGuard::checked(bool keepOpen) {
  // Cleared first, or the request below would only set recheck_ again and never ask the hook.
  checking_ = false;
  if (!keepOpen) {
    closeNow_();
  } else if (recheck_) {
    request(true);
  }
}

}  // namespace tovrix
