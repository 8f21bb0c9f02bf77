#include "sys/interrupts.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tovrix {

namespace {

int wakeWrite = -1;

// Async-signal-safe: one write, errno kept for the interrupted code.
void onSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = write(wakeWrite, &byte, 1);
  errno = saved;
}

}  // namespace

Interrupts::Interrupts() {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  ctx_ = ctx;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // A burst of signals never blocks the handler: extra bytes are dropped.
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  wakeWrite = fds[1];
  std::thread([read_fd = fds[0], cancel = cancel, flag = flag_] {
    char byte;
    for (;;) {
      ssize_t n = read(read_fd, &byte, 1);
      if (n == 1) {
        flag->store(true);
        cancel();
      } else if (n < 0 && errno != EINTR) {
        return;
      }
    }
  }).detach();
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // A closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) end the job the same way,
  // rather than killing the process in the middle of its cleanup.
  for (int signal : kCancellingSignals) sigaction(signal, &action, nullptr);
}

}  // namespace tovrix
