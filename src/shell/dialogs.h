// The window's dialogs: the system's file choosers and a question box, or,
// for automated runs only, answers read from a script.
//
// Every method runs on the main loop, shows its dialog modal to `parent`
// and calls `done` exactly once with the answer (a cancel is an answer:
// no files, an empty folder, the question's cancel label).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/window.h"

namespace tovrix {

class Dialogs {
 public:
  template <typename T>
  using Done = std::function<void(Result<T>)>;

  virtual ~Dialogs() = default;
  virtual void openFiles(GtkWindow* parent, const std::string& title,
                         Done<std::vector<std::string>> done) = 0;
  // Opens in `startFolder`, or in the home folder when that is empty or no folder.
  virtual void openFolder(GtkWindow* parent, const std::string& title, const std::string& startFolder,
                          Done<std::string> done) = 0;
  virtual void ask(GtkWindow* parent, const Question& question, Done<std::string> done) = 0;
};

std::unique_ptr<Dialogs> systemDialogs();

// Answers from the JSON list in the file `script`, in order; each dialog
// asked is appended to `log` (when not empty) as one JSON line.
Result<std::unique_ptr<Dialogs>> scriptedDialogs(const std::string& script, const std::string& log);

}  // namespace tovrix
