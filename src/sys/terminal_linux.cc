#include "sys/terminal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace tovrix {

namespace {

// An event descriptor that a context's end action sets, so that a poll
// waiting for input wakes up. Shared with the action, which may run on
// another thread while the reader is already on its way out.
class Wake {
 public:
  static Result<std::shared_ptr<Wake>> create() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Error::fromErrno(errno, "eventfd");
    return std::shared_ptr<Wake>(new Wake(fd));
  }
  ~Wake() { ::close(fd_); }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  int fd() const { return fd_; }
  void set() const {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  explicit Wake(int fd) : fd_(fd) {}
  int fd_;
};

// Turns the terminal's echo off while it lives and gives the terminal its
// settings back when dropped.
class QuietTerminal {
 public:
  QuietTerminal() {
    saved_ok_ = ::tcgetattr(STDIN_FILENO, &saved_) == 0;
    if (!saved_ok_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ~QuietTerminal() {
    if (saved_ok_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

 private:
  termios saved_{};
  bool saved_ok_ = false;
};

// Reads standard input a byte at a time up to a line feed or its end, so
// nothing after the line is taken from it; waits in poll, so that the end
// of `ctx` ends the wait.
Result<std::string> readLine(const Context& ctx, const Wake& wake) {
  std::string line;
  for (;;) {
    TRY(ctx.check());
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "poll");
    }
    if (fds[0].revents == 0) continue;
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::fromErrno(errno, "standard input");
    }
    if (n == 0 || c == '\n') return line;
    line += c;
  }
}

}  // namespace

bool inputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }
bool errorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

Result<std::string> readSecretLine(const Context& ctx, const std::string& prompt) {
  TRY_ASSIGN(std::shared_ptr<Wake> wake, Wake::create());
  EndHook hook = ctx.onEnd([wake] { wake->set(); });
  if (!inputIsTerminal()) return readLine(ctx, *wake);
  Result<std::string> line = Error::cancelled();
  {
    QuietTerminal quiet;
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    line = readLine(ctx, *wake);
  }
  // The typed line feed was not echoed either.
  std::fputs("\n", stderr);
  return line;
}

}  // namespace tovrix
