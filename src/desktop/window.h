// What the desktop service needs of the window that hosts its page.
//
// Window is the application context of the window shell: the service asks
// it for dialogs, sends events to the page through it and asks it to quit.
// The shell implements it with GTK; tests implement it with a scripted
// stand-in. Every method may be called from any thread; dialogs run on the
// window's own loop while the calling thread waits for the answer.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace tovrix {

// A question with buttons, answered by the label of the chosen button.
struct Question {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::string defaultButton;
  std::string cancelButton;
};

class Window {
 public:
  virtual ~Window() = default;

  // Several files, in the order the user chose them; empty when cancelled.
  virtual Result<std::vector<std::string>> openFiles(const std::string& title) = 0;
  // One folder (new folders may be made in the dialog); empty when cancelled.
  // The dialog opens in `startFolder`, or in the home folder when that is
  // empty or no folder.
  virtual Result<std::string> openFolder(const std::string& title, const std::string& startFolder) = 0;
  // The label of the chosen button; the cancel button's label when the
  // dialog is dismissed.
  virtual Result<std::string> ask(const Question& question) = 0;
  // Sends the named event to the page; `args` is a JSON array whose items
  // the page's listener receives in order.
  virtual void emit(const std::string& event, const nlohmann::json& args) = 0;
  // Asks the application to end; the before-close hook is consulted first.
  virtual void quit() = 0;
};

// One method the page may call: its JSON arguments (an array) in, its JSON
// value out, or the error whose text the page's promise fails with.
struct Binding {
  std::string name;
  std::function<Result<nlohmann::json>(const nlohmann::json& args)> call;
};

}  // namespace tovrix
