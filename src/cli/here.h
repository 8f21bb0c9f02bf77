// Extracting for the file manager's "extract here" (`tovrix extract
// --here`): with no terminal to read, each job's progress and the outcome of
// the run go to one desktop notification, replaced as the run goes on. What
// cannot be shown is said on standard error, which is all that is left.
// A file that needs a password is not left with a request nobody can
// answer there: it opens in the window, where the password is typed.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "archive/records.h"
#include "base/error.h"
#include "sys/notify.h"

namespace tovrix {

// Opens the window with `files` in its list, asking for their password.
using PasswordWindowFn = std::function<Status(const std::vector<std::string>& files)>;

// Starts this program's window on `files`, detached from this run.
Status openPasswordWindow(const std::vector<std::string>& files);

// Reports the jobs of one run, in order: start, then finish, for each file.
// The progress function start returns may be called from another thread.
// The files that stopped for want of a password go to `askPassword` at the
// end of the run.
class HereNotices {
 public:
  explicit HereNotices(size_t count, PasswordWindowFn askPassword = openPasswordWindow);

  // Shows that the job on `file` starts; returns its progress function.
  ProgressFn start(const std::string& file);
  // Notes how the job on `file` ended.
  void finish(const std::string& file, const Result<std::string>& published);
  // Shows the outcome of the whole run.
  void end(bool interrupted);
  // Shows that the run could not start at all, and why.
  void refuse(const std::string& problem);

 private:
  void show(const Notice& notice);

  const size_t count_;
  const PasswordWindowFn askPassword_;
  std::mutex mu_;  // guards everything below
  Notifier notifier_;
  bool unshown_ = false;  // a notice failed: the rest are not tried
  size_t index_ = 0;      // the job running, counted from 1
  std::string name_;      // its file's name
  int shownPercent_ = -1;
  std::vector<std::string> saved_;     // "已解压到 PATH" per success
  std::vector<std::string> failures_;  // "NAME：ERROR" per failure
  std::vector<std::string> locked_;    // the files that need a password
};

// True when neither standard input nor standard error is a terminal: the
// program was started from a menu, not a shell.
bool withoutTerminal();

}  // namespace tovrix
