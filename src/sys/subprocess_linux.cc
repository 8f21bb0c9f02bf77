#include "sys/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "sys/interrupts.h"

extern char** environ;

namespace tovrix {

namespace {

// A closed reader must not kill us with SIGPIPE; children get the default back.
void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// A SIGCHLD that whoever started us left ignored (the setting is inherited
// across exec) makes the kernel reap our children itself, and their exit
// status is lost. Checked before every start, as the setting is the
// process's and anything may change it.
void receiveChildSignals() {
  struct sigaction current {};
  if (sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) signal(SIGCHLD, SIG_DFL);
}

// The environment a child gets: ours, plus TZ naming the local zone file
// when TZ is unset. The meaning is the same (glibc reads /etc/localtime
// either way), but with TZ unset it checks that file again for every
// timestamp it converts, which makes the engine's listings several times
// slower on archives with many entries.
std::vector<char*> childEnvironment() {
  static char kLocalZone[] = "TZ=:/etc/localtime";
  std::vector<char*> env;
  bool has_tz = false;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "TZ=", 3) == 0) has_tz = true;
    env.push_back(*e);
  }
  if (!has_tz) env.push_back(kLocalZone);
  env.push_back(nullptr);
  return env;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    closeFd(read);
    closeFd(write);
  }
};

Status makePipe(Pipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe");
  p.read = fds[0];
  p.write = fds[1];
  // Larger pipes mean fewer wake-ups when the child writes a lot.
  fcntl(p.read, F_SETPIPE_SZ, 1 << 20);
  return Status();
}

// Everything the child needs after the fork, made before it: from the fork
// to the exec the child may only make async-signal-safe calls.
struct ChildSetup {
  pid_t parent = 0;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  int report_fd = -1;  // receives errno when the child fails before its program runs
  const char* workdir = nullptr;
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
};

[[noreturn]] void failChild(int report_fd) {
  int code = errno;
  [[maybe_unused]] ssize_t n = ::write(report_fd, &code, sizeof code);
  _exit(127);
}

// Puts `from` at `to` for the program to inherit.
bool placeDescriptor(int from, int to) {
  if (from == to) return fcntl(to, F_SETFD, 0) == 0;  // dup2 would leave close-on-exec set
  return dup2(from, to) == to;
}

// Runs in the child. The child dies with us: the kernel sends it SIGKILL
// when the thread that started it ends, and a parent that died before the
// request was made shows as a changed parent id.
[[noreturn]] void becomeChild(const ChildSetup& s) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(s.report_fd);
  if (getppid() != s.parent) _exit(127);
  setpgid(0, 0);
  if (!placeDescriptor(s.stdin_fd, 0) || !placeDescriptor(s.stdout_fd, 1) ||
      !placeDescriptor(s.stderr_fd, 2)) {
    failChild(s.report_fd);
  }
  if (s.workdir && chdir(s.workdir) != 0) failChild(s.report_fd);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  sigaction(SIGPIPE, &defaults, nullptr);
  for (int signal : kCancellingSignals) sigaction(signal, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(s.program, s.argv, s.envp);
  failChild(s.report_fd);
}

// The parent's side of the report pipe: 0 once the program runs (the pipe
// closed on exec), else the child's errno.
int readChildReport(int fd) {
  int code = 0;
  for (;;) {
    ssize_t n = ::read(fd, &code, sizeof code);
    if (n < 0 && errno == EINTR) continue;
    return n == ssize_t(sizeof code) ? code : 0;
  }
}

}  // namespace

Result<std::unique_ptr<Subprocess>> Subprocess::start(const Context& ctx, const Launch& launch,
                                                      int* spawn_errno) {
  ignoreSigpipeOnce();
  receiveChildSignals();
  if (spawn_errno) *spawn_errno = 0;
  TRY(ctx.check());
  Pipe in, out, err, report;
  TRY(makePipe(in));
  TRY(makePipe(out));
  TRY(makePipe(err));
  TRY(makePipe(report));
  int null_fd = -1;
  if (!launch.capture_output) {
    null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) return Error::fromErrno(errno, "/dev/null");
  }
  struct CloseNull {
    int& fd;
    ~CloseNull() { closeFd(fd); }
  } close_null{null_fd};

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = childEnvironment();

  ChildSetup setup;
  setup.parent = getpid();
  setup.stdin_fd = in.read;
  setup.stdout_fd = launch.capture_output ? out.write : null_fd;
  setup.stderr_fd = err.write;
  setup.report_fd = report.write;
  setup.workdir = launch.workdir.empty() ? nullptr : launch.workdir.c_str();
  setup.program = launch.program.c_str();
  setup.argv = argv.data();
  setup.envp = env.data();

  auto proc = std::unique_ptr<Subprocess>(new Subprocess());
  pid_t pid = fork();
  if (pid < 0) {
    proc->child_->reaped = true;
    int code = errno;
    if (spawn_errno) *spawn_errno = code;
    return Error::fromErrno(code, launch.program);
  }
  if (pid == 0) becomeChild(setup);
  // Set here as well, so that the group exists before anyone can kill it.
  setpgid(pid, pid);
  proc->child_->pid = pid;
  closeFd(report.write);
  if (int code = readChildReport(report.read); code != 0) {
    (void)proc->wait();
    if (spawn_errno) *spawn_errno = code;
    return Error::fromErrno(code, launch.program);
  }
  proc->in_fd_ = in.write;
  in.write = -1;
  proc->out_fd_ = out.read;
  out.read = -1;
  proc->err_fd_ = err.read;
  err.read = -1;
  proc->input_ = launch.input;
  fcntl(proc->in_fd_, F_SETFL, O_NONBLOCK);
  if (!launch.capture_output) closeFd(proc->out_fd_);
  std::weak_ptr<Child> child = proc->child_;
  proc->hook_ = ctx.onEnd([child] {
    if (auto c = child.lock()) {
      std::lock_guard lock(c->mu);
      if (!c->reaped && c->pid > 0) ::killpg(c->pid, SIGKILL);
    }
  });
  return proc;
}

Subprocess::~Subprocess() {
  hook_.reset();
  closePipes();
  bool running;
  {
    std::lock_guard lock(child_->mu);
    running = !child_->reaped;
  }
  if (running) {
    kill();
    (void)wait();
  }
}

void Subprocess::closePipes() {
  closeFd(in_fd_);
  closeFd(out_fd_);
  closeFd(err_fd_);
}

void Subprocess::kill() {
  std::lock_guard lock(child_->mu);
  // While the child is not reaped its id cannot be reused, so this never hits a stranger.
  if (!child_->reaped && child_->pid > 0) ::killpg(child_->pid, SIGKILL);
}

Result<int> Subprocess::wait() {
  Child& c = *child_;
  {
    std::lock_guard lock(c.mu);
    if (c.reaped) return c.wait_errno ? Result<int>(Error::fromErrno(c.wait_errno, "wait")) : c.exit_code;
  }
  // Wait without reaping first, so the id stays ours until the flag is set.
  siginfo_t info{};
  int rc = 0;
  int code = 0;
  while ((rc = waitid(P_PID, id_t(c.pid), &info, WEXITED | WNOWAIT)) != 0 && (code = errno) == EINTR) {
  }
  std::lock_guard lock(c.mu);
  int status = 0;
  if (rc == 0) {
    while ((rc = int(waitpid(c.pid, &status, 0))) < 0 && (code = errno) == EINTR) {
    }
  }
  // Reaped either way: a child we cannot wait for is gone (or was never
  // ours), and its id must not be signalled again.
  c.reaped = true;
  if (rc < 0) {
    c.wait_errno = code;
    return Error::fromErrno(code, "wait");
  }
  if (WIFEXITED(status)) {
    c.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    c.exit_code = 128 + WTERMSIG(status);
  }
  return c.exit_code;
}

Status Subprocess::pump(const OutputSink& out, const OutputSink& err) {
  std::vector<char> buf(size_t(1) << 20);
  size_t written = 0;
  if (input_.empty()) closeFd(in_fd_);
  Status failure;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[3];
    int n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (in_fd_ >= 0) { in_slot = n; fds[n++] = {in_fd_, POLLOUT, 0}; }
    if (out_fd_ >= 0) { out_slot = n; fds[n++] = {out_fd_, POLLIN, 0}; }
    if (err_fd_ >= 0) { err_slot = n; fds[n++] = {err_fd_, POLLIN, 0}; }
    if (::poll(fds, nfds_t(n), -1) < 0) {
      if (errno == EINTR) continue;
      failure = Error::fromErrno(errno, "poll");
      break;
    }
    if (in_slot >= 0 && fds[in_slot].revents) {
      ssize_t w = ::write(in_fd_, input_.data() + written, input_.size() - written);
      if (w > 0) written += size_t(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input_.size()) closeFd(in_fd_);
    }
    auto drain = [&](int slot, int& fd, const OutputSink& sink) {
      if (slot < 0 || !fds[slot].revents) return;
      ssize_t r = ::read(fd, buf.data(), buf.size());
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (r <= 0) {
        closeFd(fd);
        return;
      }
      if (sink && !sink(std::string_view(buf.data(), size_t(r)))) closeFd(fd);
    };
    drain(out_slot, out_fd_, out);
    drain(err_slot, err_fd_, err);
  }
  closeFd(in_fd_);
  return failure;
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attributes);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // A session of its own: no terminal's hang-up or interrupt reaches it.
  // Signals back to their defaults and none blocked, whatever this process set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, program.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  if (failed != 0) return Error::fromErrno(failed, program);
  return Status();
}

Result<RunOutcome> runToEnd(const Context& ctx, const Launch& launch, const OutputSink& out,
                            const OutputSink& err) {
  TRY_ASSIGN(auto proc, Subprocess::start(ctx, launch));
  Status pumped = proc->pump(out, err);
  Result<int> code = proc->wait();
  TRY(pumped);
  TRY(code);
  return RunOutcome{*code};
}

}  // namespace tovrix
