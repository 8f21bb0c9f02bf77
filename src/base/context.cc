/*
 * Carries the end of a context down a tree of shared states. Each state guards its reason and
 * registered actions with one mutex, and cancel functions, deadlines and a parent's end all go
 * through end(), where the first reason wins. A child owns its parent, while the parent's action
 * holds the child weakly, so no ownership cycle forms.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace tovrix {

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  ~ContextState() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so the timer thread cannot test the flag, miss the notification and
      // sleep on until its deadline, holding up the join below.
      stopping_timer_ = true;
    }
    cv_.notify_all();
    if (timer_.joinable()) {
      // If the timer thread drops the last reference, this runs on that thread, which cannot join
      // itself. Elsewhere the join keeps the members alive until the thread is done with them.
      if (timer_.get_id() == std::this_thread::get_id()) {
        timer_.detach();
      } else {
        timer_.join();
      }
    }
  }

  void end(Error reason) {
    std::map<unsigned long, std::function<void()>> actions;
    {
      std::lock_guard lock(mu_);
      if (reason_) return;
      reason_ = std::move(reason);
      actions.swap(actions_);
    }
    cv_.notify_all();
    // Run without the lock: a child's action calls error() on this state, and a child freed here
    // calls remove(), and both take mu_.
    for (auto& [id, action] : actions) action();
  }

  bool done() const {
    std::lock_guard lock(mu_);
    return reason_.has_value();
  }

  Error error() const {
    std::lock_guard lock(mu_);
    return reason_ ? *reason_ : Error::cancelled();
  }

  unsigned long add(std::function<void()> action, bool* ended) {
    std::lock_guard lock(mu_);
    if (reason_) {
      *ended = true;
      return 0;
    }
    *ended = false;
    // Ids start at 1, since 0 means no registration in EndHook.
    unsigned long id = ++next_id_;
    actions_.emplace(id, std::move(action));
    return id;
  }

  void remove(unsigned long id) {
    std::lock_guard lock(mu_);
    actions_.erase(id);
  }

  bool waitFor(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return reason_.has_value(); });
  }

  // The timer thread holds only a weak reference, so a forgotten context
  // still goes away; it ends the context at the deadline unless woken first.
  void startTimer(std::chrono::steady_clock::time_point deadline) {
    std::weak_ptr<ContextState> weak = weak_from_this();
    timer_ = std::thread([weak, deadline, this] {
      std::unique_lock lock(mu_);
      bool woken = cv_.wait_until(lock, deadline, [&] { return stopping_timer_ || reason_.has_value(); });
      // Released first because end() locks mu_ itself.
      lock.unlock();
      if (woken) return;
      if (auto self = weak.lock()) self->end(Error::deadline());
    });
  }

  std::shared_ptr<ContextState> parent;
  EndHook parent_hook;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> reason_;
  std::map<unsigned long, std::function<void()>> actions_;
  unsigned long next_id_ = 0;
  bool stopping_timer_ = false;
  std::thread timer_;
};

EndHook& EndHook::operator=(EndHook&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void EndHook::reset() {
  if (state_ && id_ != 0) state_->remove(id_);
  state_.reset();
  id_ = 0;
}

Context Context::background() {
  static const std::shared_ptr<ContextState> root = std::make_shared<ContextState>();
  return Context(root);
}

namespace {
std::pair<std::shared_ptr<ContextState>, CancelFn> makeChild(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  child->parent = parent;
  std::weak_ptr<ContextState> weak = child;
  std::weak_ptr<ContextState> weak_parent = parent;
  bool ended = false;
  unsigned long id = parent->add(
      [weak, weak_parent] {
        auto c = weak.lock();
        auto p = weak_parent.lock();
        if (c) c->end(p ? p->error() : Error::cancelled());
      },
      &ended);
  // add() decides under the parent's lock, so an end is either seen here or reaches the action.
  // Under a parent past its deadline, the child starts with the deadline error and an empty hook.
  if (ended) {
    child->end(parent->error());
  } else {
    child->parent_hook = EndHook(parent, id);
  }
  CancelFn cancel = [weak] {
    if (auto c = weak.lock()) c->end(Error::cancelled());
  };
  return {child, cancel};
}
}  // namespace

std::pair<Context, CancelFn> Context::withCancel(const Context& parent) {
  auto [state, cancel] = makeChild(parent.state_);
  return {Context(state), cancel};
}

std::pair<Context, CancelFn> Context::withTimeout(const Context& parent,
                                                  std::chrono::steady_clock::duration timeout) {
  auto [state, cancel] = makeChild(parent.state_);
  // If makeChild returned an ended child, the timer thread finds the reason set and exits without
  // waiting.
  state->startTimer(std::chrono::steady_clock::now() + timeout);
  return {Context(state), cancel};
}

bool Context::done() const { return state_->done(); }
Error Context::error() const { return state_->error(); }
Status Context::check() const { return done() ? Status(error()) : Status(); }

EndHook Context::onEnd(std::function<void()> action) const {
  bool ended = false;
  // Passes a copy, since the action is still called here when the context has ended.
  unsigned long id = state_->add(action, &ended);
  if (ended) {
    action();
    return EndHook();
  }
  return EndHook(state_, id);
}

bool Context::waitFor(std::chrono::steady_clock::duration timeout) const {
  return state_->waitFor(timeout);
}

}  // namespace tovrix
