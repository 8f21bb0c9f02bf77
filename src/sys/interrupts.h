// Interrupts as cancellation: SIGINT, SIGTERM, SIGHUP and SIGQUIT end one
// context instead of the process, so that a running job stops through the
// same road as any other cancellation and cleans up after itself. The Linux version lives in
// interrupts_linux.cc.
#pragma once

#include <signal.h>

#include <atomic>
#include <memory>

#include "base/context.h"

namespace tovrix {

// The signals that cancel instead of ending the process; children get their
// default actions back.
inline constexpr int kCancellingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Made once. A handler for these signals only writes a byte to a pipe, which
// a thread of its own reads to cancel the context; the handler is the
// process's, so it catches the signal whichever thread it lands on (libraries
// start threads of their own before main runs, so blocking the signals in
// the first thread would not cover them). The thread lives as long as the
// process.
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
