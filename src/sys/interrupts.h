// Interrupts as cancellation: SIGINT and SIGTERM end one context instead of
// the process, so that a running job stops through the same road as any
// other cancellation and cleans up after itself. The Linux version lives in
// interrupts_linux.cc.
#pragma once

#include <atomic>
#include <memory>

#include "base/context.h"

namespace tovrix {

// Made once, before any other thread is started: it blocks both signals in
// the calling thread (threads started later inherit that) and waits for
// them on a thread of its own, so that no signal handler ever runs. Every
// signal cancels the context; the thread lives as long as the process.
class Interrupts {
 public:
  Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  const Context& context() const { return ctx_; }
  bool interrupted() const { return flag_->load(); }

 private:
  Context ctx_ = Context::background();
  std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tovrix
