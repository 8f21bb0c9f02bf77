#include "sys/interrupts.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace tovrix {

Interrupts::Interrupts() {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  ctx_ = ctx;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, cancel = cancel, flag = flag_] {
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      flag->store(true);
      cancel();
    }
  }).detach();
}

}  // namespace tovrix
