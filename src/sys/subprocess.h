// Child processes for the engine program and other helpers.
//
// A Subprocess is one started child in a process group of its own. It is
// bound to a context: the moment the context ends the whole group is killed.
// pump() feeds standard input and drains standard output and standard error
// together, so the child never blocks on a full pipe. The destructor kills
// and reaps a child that is still there, so no zombie and no descriptor
// outlives the object. The Linux version lives in subprocess_linux.cc.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tovrix {

struct Launch {
  std::string program;            // absolute path of the program
  std::vector<std::string> args;  // arguments after the program name
  std::string workdir;            // empty: the process's own
  std::string input;              // written to standard input, which is then closed
  bool capture_output = true;     // false: standard output goes to /dev/null
};

// Receives one chunk of output; returning false refuses it, and the pipe is
// then closed and no longer read.
using OutputSink = std::function<bool(std::string_view)>;

class Subprocess {
 public:
  // Starts the child. On failure `spawn_errno`, when given, receives the
  // system's code (ENOENT when the program does not exist).
  static Result<std::unique_ptr<Subprocess>> start(const Context& ctx, const Launch& launch,
                                                   int* spawn_errno = nullptr);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Feeds standard input and hands output to the sinks (either may be null:
  // the output is then read and dropped) until both streams have ended.
  Status pump(const OutputSink& out, const OutputSink& err);
  // Kills the whole process group at once (idempotent).
  void kill();
  // Waits for the child to end and reaps it: the exit status, or 128 plus
  // the signal number when it was killed. A child that cannot be waited for
  // is an error, never a success.
  Result<int> wait();

 private:
  Subprocess() = default;
  void closePipes();

  // Shared with the context's kill action, which may run on another thread
  // even while this object is being destroyed.
  struct Child {
    std::mutex mu;
    pid_t pid = -1;
    bool reaped = false;
    int exit_code = -1;
    int wait_errno = 0;  // set when the child could not be waited for
  };
  std::shared_ptr<Child> child_ = std::make_shared<Child>();
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string input_;
  EndHook hook_;
};

struct RunOutcome {
  int exit_code = 0;
};

// Starts, pumps and waits in one call.
Result<RunOutcome> runToEnd(const Context& ctx, const Launch& launch, const OutputSink& out = nullptr,
                            const OutputSink& err = nullptr);

// Starts `program` (an absolute path) with `args` in a session of its own,
// its standard streams on /dev/null, and does not wait for it: the child
// is no Subprocess, is never killed by us and outlives this process (a
// command opening the window). Fails only when the program cannot be run.
Status startDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace tovrix
