/*
 * Answers the window's dialogs in two ways behind one interface. The GTK side shows a chooser or
 * message box and returns at once; the answer comes later from the "response" signal, and what the
 * handler needs lives in a heap object that the signal connection frees. The scripted side shows
 * nothing and calls `done` before the method returns, taking its answers from a list read once at
 * the start. A cancel is passed on as an ordinary value, and errors come only from the scripted
 * side.
 */
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "shell/dialogs.h"

namespace tovrix {

namespace {

std::vector<std::string> chosenPaths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item != nullptr; item = item->next) {
    paths.emplace_back(static_cast<char*>(item->data));
  }
  // GTK hands over the list and the names in it, so both are freed once copied.
  g_slist_free_full(names, g_free);
  return paths;
}

// Runs a native file chooser and hands its answer to `answer`.
void runChooser(GtkWindow* parent, const std::string& title, GtkFileChooserAction action,
                const std::string& startFolder, std::function<void(GtkFileChooser*, bool accepted)> answer) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // Limits the choice to files with a local path, since chosenPaths reads file names and not URIs.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), action == GTK_FILE_CHOOSER_ACTION_OPEN);
  // A chooser left to itself opens on "recent", empty on a new account and
  // with nothing to open: it starts in the folder asked for, else in the
  // home folder.
  bool folder = !startFolder.empty() && g_file_test(startFolder.c_str(), G_FILE_TEST_IS_DIR);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder ? startFolder.c_str() : g_get_home_dir());
  // Showing the chooser does not wait for the user, so the callback has to outlive this function.
  // The connection's destroy function deletes it.
  auto* callback = new std::function<void(GtkFileChooser*, bool)>(std::move(answer));
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* answer = static_cast<std::function<void(GtkFileChooser*, bool)>*>(data);
        (*answer)(GTK_FILE_CHOOSER(dialog), response == GTK_RESPONSE_ACCEPT);
        // Releases the reference from gtk_file_chooser_native_new, and only after the callback has
        // read the chosen names.
        g_object_unref(dialog);
      }),
      callback,
      [](gpointer data, GClosure*) { delete static_cast<std::function<void(GtkFileChooser*, bool)>*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Labels are shown as written: an underscore is no mnemonic.
std::string plainLabel(const std::string& label) {
  std::string out;
  // Going byte by byte suits UTF-8, where '_' never occurs inside a longer character. "a_b"
  // becomes "a__b", which GTK shows with one underscore.
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

class SystemDialogs final : public Dialogs {
 public:
  void openFiles(GtkWindow* parent, const std::string& title, Done<std::vector<std::string>> done) override {
    // The empty start folder makes runChooser open in the home folder.
    runChooser(parent, title, GTK_FILE_CHOOSER_ACTION_OPEN, std::string(), [done](GtkFileChooser* chooser, bool accepted) {
      done(accepted ? chosenPaths(chooser) : std::vector<std::string>{});
    });
  }

  void openFolder(GtkWindow* parent, const std::string& title, const std::string& startFolder,
                  Done<std::string> done) override {
    runChooser(
        parent, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, startFolder,
        [done](GtkFileChooser* chooser, bool accepted) {
          std::vector<std::string> paths = accepted ? chosenPaths(chooser) : std::vector<std::string>{};
          // There is at most one path, because runChooser allows several only when opening files.
          done(paths.empty() ? std::string() : paths.front());
        });
  }

  void ask(GtkWindow* parent, const Question& question, Done<std::string> done) override {
    // The message is passed through "%s" so that a percent sign in it is shown and not read as a
    // format.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", question.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
    // A button's index is its response number. GTK's own responses, such as the one for closing
    // the box, are negative and cannot be mistaken for a button.
    for (size_t i = 0; i < question.buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), plainLabel(question.buttons[i]).c_str(), gint(i));
      // If several labels are equal, the last match becomes the default.
      if (question.buttons[i] == question.defaultButton)
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), gint(i));
    }
    // Holds a copy of the question, because the caller's reference may be gone by the time the
    // user answers.
    struct Pending {
      Question question;
      Done<std::string> done;
    };
    auto* pending = new Pending{question, std::move(done)};
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          const auto& buttons = pending->question.buttons;
          // With two buttons, 0 and 1 give their labels, while Escape arrives as a negative number
          // and gives the cancel label.
          bool chosen = response >= 0 && size_t(response) < buttons.size();
          std::string answer = chosen ? buttons[size_t(response)] : pending->question.cancelButton;
          Done<std::string> done = std::move(pending->done);
          // A moved-from std::function has no specified value, so it is emptied explicitly. The
          // destroy function below tests it and would otherwise answer a second time.
          pending->done = nullptr;
          gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `pending`
          // Uses only locals, since `pending` may no longer exist here.
          if (done) done(answer);
        }),
        pending,
        [](gpointer data, GClosure*) {
          // Destroyed with its parent before an answer: the question was dismissed.
          auto* pending = static_cast<Pending*>(data);
          if (pending->done) pending->done(pending->question.cancelButton);
          delete pending;
        },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
  }
};

// A null in the script stands for a cancel. An answer of the wrong type is reported as an error
// but still uses up its place in the list.
class ScriptedDialogs final : public Dialogs {
 public:
  ScriptedDialogs(std::deque<nlohmann::json> answers, std::string log)
      : answers_(std::move(answers)), log_(std::move(log)) {}

  void openFiles(GtkWindow*, const std::string& title, Done<std::vector<std::string>> done) override {
    auto answer = next({{"kind", "files"}, {"title", title}});
    if (!answer) return done(answer.error());
    if (answer->is_null()) return done(std::vector<std::string>{});
    if (!isListOfText(*answer))
      return done(Error::system("scripted answer for a file dialog is no list of paths"));
    done(answer->get<std::vector<std::string>>());
  }

  void openFolder(GtkWindow*, const std::string& title, const std::string& startFolder,
                  Done<std::string> done) override {
    auto answer = next({{"kind", "folder"}, {"title", title}, {"start", startFolder}});
    if (!answer) return done(answer.error());
    if (answer->is_null()) return done(std::string());
    if (!answer->is_string()) return done(Error::system("scripted answer for a folder dialog is no path"));
    done(answer->get<std::string>());
  }

  void ask(GtkWindow*, const Question& question, Done<std::string> done) override {
    auto answer = next({{"kind", "question"},
                        {"title", question.title},
                        {"message", question.message},
                        {"buttons", question.buttons},
                        {"default", question.defaultButton},
                        {"cancel", question.cancelButton}});
    if (!answer) return done(answer.error());
    if (answer->is_null()) return done(question.cancelButton);
    if (!answer->is_string()) return done(Error::system("scripted answer for a question is no label"));
    done(answer->get<std::string>());
  }

 private:
  static bool isListOfText(const nlohmann::json& value) {
    if (!value.is_array()) return false;
    // Every item is checked beforehand because converting a list with anything but text in it
    // would throw. An empty list passes and means no files.
    for (const auto& item : value) {
      if (!item.is_string()) return false;
    }
    return true;
  }

  // Records the dialog and takes the next answer.
  Result<nlohmann::json> next(const nlohmann::json& asked) {
    // Held over both the log and the queue, so that log lines and answers keep the same order.
    std::lock_guard lock(mu_);
    // Logged before the queue is looked at, so a dialog that finds no answer left is recorded too.
    if (!log_.empty()) {
      std::ofstream out(log_, std::ios::app);
      // The indent of -1 keeps the record on one line, and invalid UTF-8 is replaced where dump
      // would otherwise throw.
      out << asked.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    if (answers_.empty()) return Error::system("no scripted dialog answer left");
    nlohmann::json answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  std::mutex mu_;
  std::deque<nlohmann::json> answers_;
  std::string log_;
};

}  // namespace

std::unique_ptr<Dialogs> systemDialogs() { return std::make_unique<SystemDialogs>(); }

Result<std::unique_ptr<Dialogs>> scriptedDialogs(const std::string& script, const std::string& log) {
  std::ifstream in(script);
  if (!in) return Error::system("cannot read the dialog script " + script);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests. The type of each answer is checked only when a dialog takes it.
  nlohmann::json answers = nlohmann::json::parse(text.str(), nullptr, false);
  if (answers.is_discarded() || !answers.is_array()) {
    return Error::system("the dialog script " + script + " is no JSON list");
  }
  return std::unique_ptr<Dialogs>(
      std::make_unique<ScriptedDialogs>(std::deque<nlohmann::json>(answers.begin(), answers.end()), log));
}

}  // namespace tovrix
