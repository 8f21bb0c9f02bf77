// The service object that the page calls.
//
// Desktop turns the page's requests into calls of the engine: picking
// files, grouping volume sets, size and archive summaries, the contents
// view, and running one job at a time. It remembers which results this run
// has published (only those may be shown in the file manager) and decides
// whether the window may close while a job runs.
//
// Every page method may be called from any thread, several at once. `mu`
// guards the job state and the published results and is held only for short
// reads and writes, never across a job, a dialog or a listing. The window is
// handed over by the start-up hook; nothing the page can call needs it
// before then except the dialogs of Pick, which fail until it is there.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "archive/records.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/window.h"
#include "engine/engine.h"
#include "engine/metadata.h"
#include "sys/keyring.h"
#include "sys/platform.h"
#include "updates/updates.h"

namespace tovrix {

// Shows a path in the file manager.
using RevealFn = std::function<Status(const std::string& path)>;

// What the application was opened for: its files to extract, to pack, or
// to extract once their password is typed (a file manager's "extract here"
// that met an encrypted archive).
enum class StartKind { kExtract, kPack, kPassword };

class Desktop {
 public:
  // `show` puts a result in front of the user in the file manager (tests
  // give a stand-in); `book` keeps the saved passwords (the system keyring
  // when none is given).
  explicit Desktop(Engine engine, RevealFn show = reveal, std::unique_ptr<PasswordBook> book = nullptr);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The start-up hook: the shell hands over its window as it starts.
  void startup(Window& window);
  // The files the application was opened with (from the file manager or the
  // command line), kept for the page, which takes them once as it loads,
  // and what they were opened for.
  void openAtStart(std::vector<std::string> files, StartKind kind = StartKind::kExtract);
  // The before-close hook: true keeps the window open. With a job or an
  // update download under way the user is asked first; agreeing cancels the
  // job and lets the window close at once.
  bool beforeClose(Window& window);
  // The window has gone: every call still running, whatever it does, is
  // cancelled (their contexts all derive from the one this ends).
  void closed();
  // The page's methods under the names the page calls them, each taking its
  // JSON arguments in the order the page passes them. They call into this
  // object, which must outlive the window that runs them.
  std::vector<Binding> bindings();

  // "files": several files; "source" or "folder": one folder; any other
  // kind is refused without a dialog. Empty when cancelled.
  // A folder dialog ("source", "folder") opens in `startFolder` (the home
  // folder when empty).
  Result<std::vector<std::string>> Pick(const std::string& kind, const std::string& startFolder = "");
  // The files the application was opened with; each call after the first
  // returns none, so a page that loads again adds nothing twice.
  std::vector<std::string> StartFiles();
  // What the start files are for: "extract", "pack" or "password" (to
  // extract, the password asked for first). The same on every call.
  std::string StartMode();
  // One path per volume set (its first volume) and per single file.
  std::vector<std::string> GroupFiles(const std::vector<std::string>& paths);
  // The size of a file, or of the regular files under a folder.
  Result<tovrix::SourceInfo> SourceInfo(const std::string& path);
  // Format, volumes, entries and expanded size, within 15 seconds. With the
  // automatic trying on, an archive that needs a password is tried with the
  // saved ones too; `saved` then says whether one fits.
  Result<tovrix::ArchiveInfo> ArchiveInfo(const std::string& path, bool* saved = nullptr);
  // What an archive holds; no time limit, not stopped by Cancel. `encoding`
  // names the code page of legacy ZIP names ("" or "auto" chooses one).
  Result<Listing> Inspect(const std::string& path, const std::string& password,
                          const std::string& encoding = "");
  // The contents view: an archive opened whole, kept until closed, and
  // answered one folder or one search at a time (JSON for the page).
  // Encrypted names that the password (none, or a wrong one) cannot open
  // answer {"password": the sentence}, for the dialog to ask; with none
  // typed, the saved passwords are tried first ("savedPassword" says one fit).
  Result<nlohmann::json> OpenContents(const std::string& path, const std::string& password,
                                      const std::string& encoding = "");
  Result<nlohmann::json> ContentsFolder(int64_t id, const std::string& folder, const std::string& sort,
                                        bool descending, int64_t offset, int64_t limit);
  Result<nlohmann::json> ContentsSearch(int64_t id, const std::string& query, int64_t limit);
  void CloseContents(int64_t id);
  // Tests a whole archive, as a job: refused while one runs, cancelled by
  // Cancel, its percentages sent as "progress". msg::kArchiveWhole when whole.
  // Without a typed password, the saved one that opened the view `contents`
  // (if one did) is used.
  Result<std::string> TestArchive(const std::string& path, const std::string& password, int64_t contents = 0);
  // Runs one job to its published result. Refused while another job runs
  // or once the user has agreed to quit. An extraction without a password
  // tries the saved ones while the automatic trying is on.
  Result<std::string> Execute(const Job& job);
  // Cancels the running job, if any.
  void Cancel();
  // Shows a result of this run in the file manager.
  Status Show(const std::string& path);

  // The password book as the settings show it: whether the keyring
  // answers ("available"; when not, "message" says so), the automatic
  // trying ("autoTry") and one entry per password, most recently
  // successful first, each only an id ({"id": ...}): the passwords
  // themselves stay here until one is asked for by its id. The ids are
  // salted digests, stable for this run.
  nlohmann::json Passwords();
  // The password of one entry, for the settings to show while asked to.
  Result<std::string> RevealPassword(const std::string& id);
  // Keeps a password, first in the book (also after a job that succeeded
  // with it, when the user asks to remember it).
  Status AddPassword(const std::string& password);
  Status DeletePassword(const std::string& id);
  // Keeps the password a job of this run typed and succeeded with, named by
  // the job's published result; the page holds no password after its job.
  Status RememberPassword(const std::string& result);
  // Whether jobs and summaries try the saved passwords (on at start).
  void SetAutoTry(bool on);

  // The running version and the built-in update address, with the running
  // engine's version ("engine") for the credit line.
  nlohmann::json UpdateConfig();
  // Checks `address` (or the built-in one) for a newer version; the answer
  // becomes the one a download may fetch.
  Result<updates::Result> CheckUpdate(const std::string& address);
  // Saves the package of `version`, which the last check announced, into a
  // folder the user picks; empty when the choice was cancelled.
  Result<std::string> DownloadUpdate(const std::string& version);

 private:
  // The application context: the window every dialog, event and quit goes
  // through, and the context every call, job and time limit derives from.
  // It ends when the window has gone (closed()), which ends every call.
  struct AppContext {
    AppContext() { std::tie(context, end) = Context::withCancel(Context::background()); }
    std::atomic<Window*> window{nullptr};
    Context context = Context::background();
    CancelFn end;
  };

  void emitProgress(const Progress& progress);
  std::string passwordId(const std::string& password) const;
  // The saved password whose id is `id`, or the sentence that it is gone.
  Result<std::string> passwordWithId(const std::string& id);
  PasswordBook* bookToTry() { return auto_try.load() ? book.get() : nullptr; }
  void forgetContentsPassword(int64_t id);  // under `mu`

  updates::Result latest;    // the last update check's answer; under `mu`
  bool downloading = false;  // an update download is under way; under `mu`
  AppContext ctx;
  const Engine eng;
  const RevealFn fileManager;
  std::once_flag engine_version_once;
  std::string engine_version;  // read once from the engine's banner
  std::mutex mu;
  CancelFn active;                       // the running job's cancel function; empty when idle
  bool exiting = false;                  // the user agreed to quit while a job ran; never cleared
  std::set<std::string> outputs;         // every result published by this run
  std::map<int64_t, std::shared_ptr<const struct Contents>> open_contents;  // the contents views open
  // the saved password that opened a view, by its id; under `mu`, wiped when dropped
  std::map<int64_t, std::string> contents_passwords;
  int64_t next_contents = 1;
  // the typed password of each successful job, by its result, until it is
  // remembered or this run ends; under `mu`, wiped when dropped
  std::map<std::string, std::string> rememberable;
  std::vector<std::string> start_files;  // opened with, until the page takes them; under `mu`
  StartKind start_kind = StartKind::kExtract;  // what they were opened for; under `mu`
  const std::unique_ptr<PasswordBook> book;  // the saved passwords; safe to call from any thread
  std::atomic<bool> auto_try{true};          // jobs and summaries try the saved passwords
  std::string id_salt;                       // random, per run: ids say nothing of the passwords
};

}  // namespace tovrix
