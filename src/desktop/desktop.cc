/*
 * Implements the object behind the page's calls: each binding decodes JSON arguments, calls a
 * method here, and turns its value or error back into JSON. Execute and TestArchive share one job
 * slot, `active`, which they claim and clear under `mu`, doing the long work in between unlocked.
 * OpenContents files a finished catalogue under a numeric id, which the folder, search and close
 * calls then use to find it. Passwords that outlive a call are kept in maps and wiped when
 * dropped, and the page names saved ones by a salted digest. The contexts of the jobs, checks and
 * downloads come from `ctx`, so closed() reaches them all.
 */
#include "desktop/desktop.h"

#include "engine/contents.h"

#include <random>
#include <utility>

#include "base/messages.h"
#include "archive/volumes.h"
#include "engine/saved_passwords.h"
#include "engine/wire.h"
#include "updates/sha256.h"

namespace tovrix {

namespace {


constexpr const char* kCloseTitle = "Tovrix";
// The answer of a system question box that shows its own Yes/No buttons.
constexpr const char* kYes = "Yes";

// Sent by emitProgress for both Execute and TestArchive; an update download reports under its own
// event name.
constexpr const char* kProgressEvent = "progress";

using json = nlohmann::json;

// The JSON value of a result, or its error.
template <typename T>
Result<json> answer(const Result<T>& result) {
  if (!result.ok()) return result.error();
  return json(wire::toJson(result.value()));
}

// A Status has no value to send, so success reaches the page as null.
Result<json> answer(const Status& status) {
  if (!status.ok()) return status.error();
  return json(nullptr);
}

// The bounds test must come before args[index], because indexing a const JSON array past its end
// is undefined. The type is strict: 1 or "true" is refused, not converted.
Result<bool> boolArg(const json& args, size_t index) {
  if (!args.is_array() || index >= args.size() || !args[index].is_boolean()) return Error::user(msg::kBadArguments);
  return args[index].get<bool>();
}

// Only JSON integers pass: 2 is accepted, while 2.5 and "2" are refused as bad arguments.
Result<int64_t> intArg(const json& args, size_t index) {
  if (!args.is_array() || index >= args.size() || !args[index].is_number_integer()) {
    return Error::user(msg::kBadArguments);
  }
  return args[index].get<int64_t>();
}

// Joins eight random numbers as decimal text. The salt is made once per object, so ids from
// passwordId stay the same during a run and differ in the next.
std::string randomSalt() {
  std::random_device random;
  std::string salt;
  for (int i = 0; i < 8; ++i) salt += std::to_string(random());
  return salt;
}

}  // namespace

// A null book is replaced by the system keyring here, so the other methods use `book` without
// testing it.
Desktop::Desktop(Engine engine, RevealFn show, std::unique_ptr<PasswordBook> passwords)
    : eng(std::move(engine)),
      fileManager(std::move(show)),
      book(passwords ? std::move(passwords) : std::make_unique<Keyring>()),
      id_salt(randomSalt()) {}

// Wipes the passwords still held in the two maps, since freeing a string does not clear its
// memory. No lock is taken: no other call may be running once destruction starts.
Desktop::~Desktop() {
  for (auto& [result, password] : rememberable) wipe(password);
  for (auto& [id, password] : contents_passwords) wipe(password);
}

// The pointer is atomic, so a call on another thread sees either null or the window, without
// taking `mu`.
void Desktop::startup(Window& window) { ctx.window.store(&window); }

void Desktop::openAtStart(std::vector<std::string> files, StartKind kind) {
  std::lock_guard<std::mutex> hold(mu);
  start_files = std::move(files);
  start_kind = kind;
}

std::vector<std::string> Desktop::StartFiles() {
  std::lock_guard<std::mutex> hold(mu);
  // Handing the list over and emptying it happen under one lock, so two pages loading at once
  // cannot both receive the files.
  return std::exchange(start_files, {});
}

std::string Desktop::StartMode() {
  std::lock_guard<std::mutex> hold(mu);
  switch (start_kind) {
    case StartKind::kPack:
      return "pack";
    case StartKind::kPassword:
      return "password";
    case StartKind::kExtract:
      break;
  }
  return "extract";
}

Result<std::vector<std::string>> Desktop::Pick(const std::string& kind, const std::string& startFolder) {
  // The page asks for "files", or a folder as a "source" or a destination.
  if (kind != "files" && kind != "source" && kind != "folder") return Error::user(msg::kBadArguments);
  Window* window = ctx.window.load();
  if (!window) return Error::user(msg::kNoWindow);
  if (kind == "files") return window->openFiles(msg::kPickFilesTitle);
  TRY_ASSIGN(std::string folder, window->openFolder(msg::kPickFolderTitle, startFolder));
  // An empty folder name means the dialog was cancelled. It becomes an empty list rather than a
  // list holding one empty path.
  if (folder.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{folder};
}

std::vector<std::string> Desktop::GroupFiles(const std::vector<std::string>& paths) {
  return groupFiles(paths);
}

Result<tovrix::SourceInfo> Desktop::SourceInfo(const std::string& path) {
  return sourceInfo(ctx.context, path);
}

Result<tovrix::ArchiveInfo> Desktop::ArchiveInfo(const std::string& path, bool* saved) {
  // A local flag gives the helper a valid place to write even when the caller passed no `saved`.
  // The flag is copied out on failure too.
  bool used = false;
  auto info = archiveInfoTryingSaved(eng, ctx.context, path, bookToTry(), &used);
  if (saved) *saved = used;
  return info;
}

Result<Listing> Desktop::Inspect(const std::string& path, const std::string& password,
                                 const std::string& encoding) {
  Listing listing;
  TRY(eng.inspect(ctx.context, path, password, &listing, encoding));
  return listing;
}

namespace {

// Contents views kept open at once.
constexpr size_t kOpenContents = 4;

const char* typeName(EntryType type) {
  switch (type) {
    case EntryType::kFolder: return "folder";
    case EntryType::kLink: return "link";
    case EntryType::kFile: break;
  }
  return "file";
}

// One row of the contents view, used for folder listings and search results alike. A packed size
// that is not known is sent as null, which the page can tell apart from a real 0.
json entryJson(const CatalogueEntry& entry) {
  return json{{"name", std::string(entryName(entry))},
              {"path", entry.path},
              {"folder", std::string(entryFolder(entry))},
              {"type", typeName(entry.type)},
              {"size", entry.size},
              {"packed", entry.packed ? json(*entry.packed) : json(nullptr)},
              {"modified", entry.modified},
              {"locked", entry.encrypted}};
}

// An opening that failed for its password: none given for encrypted names,
// or a wrong one. The dialog asks for it with the failure's sentence.
bool wantsPassword(const Status& opened) {
  return !opened.ok() &&
         (opened.error().text() == msg::kPasswordNeeded || opened.error().text() == msg::kCheckPassword);
}

}  // namespace

Result<json> Desktop::OpenContents(const std::string& path, const std::string& password,
                                   const std::string& encoding) {
  auto contents = std::make_shared<Contents>();
  // Encrypted names and no password typed: the saved ones first. The one
  // that opens the archive stays here for the view's test; the page never
  // sees it (its jobs try the book themselves).
  std::string saved;
  // Runs without the lock, since opening can take long. The new view is reachable by nobody else
  // until it is put in `open_contents` below, fully filled.
  Status opened =
      openContentsTryingSaved(eng, ctx.context, path, password, encoding, bookToTry(), contents.get(), &saved);
  // Answered as a success value, not an error, so the page can tell "ask for a password" from a
  // failed opening. No view is stored and no id is used up.
  if (wantsPassword(opened)) return json{{"password", opened.error().text()}};
  TRY(opened);
  const Catalogue& catalogue = contents->catalogue;
  json out{{"format", contents->format},
           {"codePage", contents->code_page},
           {"count", catalogue.size()},
           {"seen", catalogue.seen()},
           {"encrypted", contents->encrypted},
           {"savedPassword", !saved.empty()},
           {"note", catalogue.complete() ? std::string() : msg::onlyFirstEntries(catalogue.size(), catalogue.seen())}};
  std::shared_ptr<const Contents> dropped;  // freed after the lock
  std::lock_guard<std::mutex> hold(mu);
  // A page that never closed its views (it was loaded again) holds a few
  // listings at most: the oldest goes.
  if (open_contents.size() >= kOpenContents) {
    dropped = std::move(open_contents.begin()->second);
    // Must come before the erase, which would destroy the key being read here.
    forgetContentsPassword(open_contents.begin()->first);
    open_contents.erase(open_contents.begin());
  }
  // The answer, the kept password and the view must all carry the same id, so the counter moves on
  // only in the last of these steps. The lock keeps two openings from sharing a number.
  out["id"] = next_contents;
  if (!saved.empty()) contents_passwords[next_contents] = saved;
  wipe(saved);
  open_contents[next_contents++] = std::move(contents);
  return out;
}

Result<json> Desktop::ContentsFolder(int64_t id, const std::string& folder, const std::string& sort, bool descending,
                                     int64_t offset, int64_t limit) {
  std::shared_ptr<const Contents> contents;
  {
    std::lock_guard<std::mutex> hold(mu);
    auto it = open_contents.find(id);
    if (it == open_contents.end()) return Error::user(msg::kBadArguments);
    // Copying the shared pointer keeps the catalogue alive after the lock is released, so sorting
    // runs unlocked and a CloseContents meanwhile cannot free it.
    contents = it->second;
  }
  std::optional<SortKey> key = parseSortKey(sort);
  if (!key || offset < 0 || limit < 0) return Error::user(msg::kBadArguments);
  TRY_ASSIGN(std::vector<const CatalogueEntry*> children, contents->catalogue.children(folder, *key, descending));
  json rows = json::array();
  // Sends one page of the sorted children. With 120 children, offset 100 and limit 50, rows 100 to
  // 119 are sent and "total" is still 120. An offset past the end gives no rows, which is not an
  // error.
  for (size_t i = size_t(offset); i < children.size() && i < size_t(offset + limit); ++i) {
    rows.push_back(entryJson(*children[i]));
  }
  return json{{"total", children.size()}, {"offset", offset}, {"rows", std::move(rows)}};
}

Result<json> Desktop::ContentsSearch(int64_t id, const std::string& query, int64_t limit) {
  std::shared_ptr<const Contents> contents;
  {
    std::lock_guard<std::mutex> hold(mu);
    auto it = open_contents.find(id);
    if (it == open_contents.end()) return Error::user(msg::kBadArguments);
    contents = it->second;
  }
  // Checked before the conversion to size_t below, where -1 would turn into a huge limit.
  if (limit < 0) return Error::user(msg::kBadArguments);
  int64_t found = 0;
  json rows = json::array();
  for (const CatalogueEntry* entry : contents->catalogue.search(query, size_t(limit), &found)) {
    rows.push_back(entryJson(*entry));
  }
  return json{{"found", found}, {"rows", std::move(rows)}};
}

void Desktop::CloseContents(int64_t id) {
  std::shared_ptr<const Contents> closing;
  std::lock_guard<std::mutex> hold(mu);
  auto it = open_contents.find(id);
  // An unknown id is ignored, so closing twice, or closing a view that OpenContents has already
  // dropped, does nothing.
  if (it == open_contents.end()) return;
  closing = std::move(it->second);  // freed after the lock, by the last reader
  open_contents.erase(it);
  forgetContentsPassword(id);
}

// Wipes before erasing, because erase frees the text without clearing it. It does not lock: the
// callers already hold `mu`, which cannot be locked twice by one thread.
void Desktop::forgetContentsPassword(int64_t id) {
  auto kept = contents_passwords.find(id);
  if (kept == contents_passwords.end()) return;
  wipe(kept->second);
  contents_passwords.erase(kept);
}

Result<std::string> Desktop::TestArchive(const std::string& path, const std::string& typed,
                                         int64_t contents) {
  Context test_ctx = ctx.context;
  CancelFn cancel;
  std::string password = typed;
  {
    std::lock_guard<std::mutex> hold(mu);
    // The test and the claim of `active` below share one lock, so two jobs starting together
    // cannot both find the slot free.
    if (active || exiting) return Error::user(msg::kBusy);
    // A view opened by a saved password tests with it.
    if (auto kept = contents_passwords.find(contents); password.empty() && kept != contents_passwords.end()) {
      password = kept->second;
    }
    std::tie(test_ctx, cancel) = Context::withCancel(ctx.context);
    active = cancel;
  }
  Status tested;
  {
    // Declared before the lock further down, so it is destroyed after that lock has been released.
    ReleaseOnExit release(cancel);
    int last = -1;
    tested = testArchive(eng, test_ctx, path, password, "", [this, &last](int p) {
      // Only a rising percentage is sent. Starting from -1 lets 0 through: the reports 0, 0, 1, 1,
      // 5 reach the page as 0, 1, 5.
      if (p > last) emitProgress(Progress{last = p, 0});
    });
    wipe(password);
    std::lock_guard<std::mutex> hold(mu);
    active = nullptr;
  }
  // A cancelled test is given the sentence meant for the user; other errors pass through
  // unchanged.
  if (!tested.ok() && tested.error().is(ErrorKind::kCancelled)) return Error::user(msg::kCancelled);
  if (!tested.ok()) return tested.error();
  return std::string(msg::kArchiveWhole);
}

void Desktop::emitProgress(const Progress& progress) {
  Window* window = ctx.window.load();
  // Before startup() has handed over the window there is nobody to tell, and the report is
  // dropped. The event's arguments are an array holding one progress object.
  if (window) window->emit(kProgressEvent, json::array({json(wire::toJson(progress))}));
}

Result<std::string> Desktop::Execute(const Job& job) {
  Context job_ctx = ctx.context;
  CancelFn cancel;
  {
    std::lock_guard<std::mutex> hold(mu);
    if (active || exiting) return Error::user(msg::kBusy);
    std::tie(job_ctx, cancel) = Context::withCancel(ctx.context);
    active = cancel;
  }
  // Only a starting value, replaced by the engine's answer below.
  Result<std::string> published = Error::cancelled();
  bool quit = false;
  {
    ReleaseOnExit release(cancel);
    // The job is copied so that the book can be added and the password wiped in the copy. The
    // caller's job keeps its password, which is still needed further down.
    Job run = job;
    if (run.mode == JobMode::kExtract) run.saved = bookToTry();
    published = eng.execute(
        job_ctx, [this](const Progress& p) { emitProgress(p); }, run);
    wipe(run.password);
    std::lock_guard<std::mutex> hold(mu);
    // From here on Show accepts this path. A failed or cancelled job adds nothing.
    if (published.ok()) outputs.insert(published.value());
    // Only a typed password is offered for remembering. An extraction opened by a saved one has an
    // empty `job.password` and leaves no entry.
    if (published.ok() && !job.password.empty()) rememberable[published.value()] = job.password;
    active = nullptr;
    // Read under the same lock that clears `active`. beforeClose sets `exiting` under it too, so
    // it either finds this job and cancels it or finds the slot empty.
    quit = exiting;
  }
  // Done after the lock is released, as are the other window calls in this class.
  if (quit) {
    if (Window* window = ctx.window.load()) window->quit();
  }
  if (!published.ok() && published.error().is(ErrorKind::kCancelled)) return Error::user(msg::kCancelled);
  return published;
}

void Desktop::Cancel() {
  std::lock_guard<std::mutex> hold(mu);
  // Called under the lock, so the function cannot be swapped for the next job's in between. When
  // idle it is empty, and calling it would throw.
  if (active) active();
}

Status Desktop::Show(const std::string& path) {
  bool published;
  {
    std::lock_guard<std::mutex> hold(mu);
    // The text must match exactly: another spelling of the same path is not found and is refused.
    published = outputs.count(path) > 0;
  }
  if (!published) return Error::user(msg::kNotAResult);
  return fileManager(path);
}

bool Desktop::beforeClose(Window& window) {
  {
    std::lock_guard<std::mutex> hold(mu);
    if (!active && !downloading) return false;
  }
  Question question{kCloseTitle, msg::kCloseQuestion, {msg::kKeepWorking, msg::kQuit}, msg::kKeepWorking, msg::kKeepWorking};
  auto reply = window.ask(question);
  // Only a clear agreement closes the window. A dialog that failed, or any other answer, keeps it
  // open and the work running.
  if (!reply.ok() || (reply.value() != msg::kQuit && reply.value() != kYes)) return true;
  std::lock_guard<std::mutex> hold(mu);
  // Makes Execute and TestArchive refuse new jobs from now on. The job may have ended while the
  // question was showing, so `active` is tested again.
  exiting = true;
  if (active) active();
  // The window goes at once; closing it ends every call still running (the
  // job's clean-up and a download's included) before the process ends.
  return false;
}

void Desktop::closed() { ctx.end(); }

// TRY_ASSIGN returns at the first argument that is missing or of the wrong type, so a method runs
// only once all its arguments are decoded. Methods that return nothing answer null.
std::vector<Binding> Desktop::bindings() {
  return {
      {"Pick",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(std::string kind, wire::textArg(args, 0));
         std::string startFolder;  // optional: where a folder dialog opens
         if (args.size() > 1) {
           TRY_ASSIGN(startFolder, wire::textArg(args, 1));
         }
         return answer(Pick(kind, startFolder));
       }},
      {"StartFiles", [this](const json&) -> Result<json> { return json(wire::toJson(StartFiles())); }},
      {"StartMode", [this](const json&) -> Result<json> { return json(StartMode()); }},
      {"GroupFiles",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(std::vector<std::string> paths, wire::textListArg(args, 0));
         return json(wire::toJson(GroupFiles(paths)));
       }},
      {"SourceInfo",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(std::string path, wire::textArg(args, 0));
         return answer(SourceInfo(path));
       }},
      {"ArchiveInfo",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(std::string path, wire::textArg(args, 0));
         bool saved = false;
         TRY_ASSIGN(json info, answer(ArchiveInfo(path, &saved)));
         // Whether a saved password fitted is not part of the archive summary, so it is added to
         // the JSON here.
         info["savedPassword"] = saved;
         return info;
       }},
      {"Inspect",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(std::string path, wire::textArg(args, 0));
         TRY_ASSIGN(std::string password, wire::textArg(args, 1));
         std::string encoding;  // optional: the code page of legacy ZIP names
         if (args.size() > 2) {
           TRY_ASSIGN(encoding, wire::textArg(args, 2));
         }
         return answer(Inspect(path, password, encoding));
       }},
      {"OpenContents",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(std::string path, wire::textArg(args, 0));
         TRY_ASSIGN(std::string password, wire::textArg(args, 1));
         std::string encoding;
         if (args.size() > 2) {
           TRY_ASSIGN(encoding, wire::textArg(args, 2));
         }
         Result<json> opened = OpenContents(path, password, encoding);
         wipe(password);
         return opened;
       }},
      {"ContentsFolder",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(int64_t id, intArg(args, 0));
         TRY_ASSIGN(std::string folder, wire::textArg(args, 1));
         TRY_ASSIGN(std::string sort, wire::textArg(args, 2));
         TRY_ASSIGN(bool descending, boolArg(args, 3));
         TRY_ASSIGN(int64_t offset, intArg(args, 4));
         TRY_ASSIGN(int64_t limit, intArg(args, 5));
         return ContentsFolder(id, folder, sort, descending, offset, limit);
       }},
      {"ContentsSearch",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(int64_t id, intArg(args, 0));
         TRY_ASSIGN(std::string query, wire::textArg(args, 1));
         TRY_ASSIGN(int64_t limit, intArg(args, 2));
         return ContentsSearch(id, query, limit);
       }},
      {"CloseContents",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(int64_t id, intArg(args, 0));
         CloseContents(id);
         return json(nullptr);
       }},
      {"TestArchive",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(std::string path, wire::textArg(args, 0));
         TRY_ASSIGN(std::string password, wire::textArg(args, 1));
         int64_t contents = 0;  // optional: the open view it is tested from
         if (args.size() > 2) {
           TRY_ASSIGN(contents, intArg(args, 2));
         }
         Result<std::string> tested = TestArchive(path, password, contents);
         wipe(password);
         return answer(std::move(tested));
       }},
      {"Execute",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(Job job, wire::jobArg(args, 0));
         return answer(Execute(job));
       }},
      {"Cancel",
       [this](const json&) -> Result<json> {
         Cancel();
         return json(nullptr);
       }},
      {"Show",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(std::string path, wire::textArg(args, 0));
         return answer(Show(path));
       }},
      {"Passwords", [this](const json&) -> Result<json> { return Passwords(); }},
      {"RevealPassword",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(std::string id, wire::textArg(args, 0));
         return answer(RevealPassword(id));
       }},
      {"AddPassword",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(std::string password, wire::textArg(args, 0));
         Status added = AddPassword(password);
         wipe(password);
         return answer(added);
       }},
      {"DeletePassword",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(std::string id, wire::textArg(args, 0));
         return answer(DeletePassword(id));
       }},
      {"RememberPassword",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(std::string result, wire::textArg(args, 0));
         return answer(RememberPassword(result));
       }},
      {"SetAutoTry",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(bool on, boolArg(args, 0));
         SetAutoTry(on);
         return json(nullptr);
       }},
      {"UpdateConfig", [this](const json&) -> Result<json> { return UpdateConfig(); }},
      {"CheckUpdate",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(std::string address, wire::textArg(args, 0));
         TRY_ASSIGN(updates::Result checked, CheckUpdate(address));
         return updates::toJson(checked);
       }},
      {"DownloadUpdate",
       [this](const json& args) -> Result<json> {
         TRY_ASSIGN(std::string version, wire::textArg(args, 0));
         return answer(DownloadUpdate(version));
       }},
  };
}

json Desktop::UpdateConfig() {
  // The engine is asked once per run. Calls that arrive together wait for that one answer, then
  // read the stored text.
  std::call_once(engine_version_once, [this] { engine_version = eng.version(ctx.context); });
  json out = updates::toJson(updates::config());
  out["engine"] = engine_version;
  return out;
}

Result<updates::Result> Desktop::CheckUpdate(const std::string& address) {
  updates::UpdateConfig config = updates::config();
  // A refused address returns here, before `latest` is touched, so the previous check's answer
  // stays.
  TRY_ASSIGN(std::string checked_address, updates::checkAddress(config, address));
  auto checked = updates::Check(ctx.context, checked_address, config.current, updates::systemKey());
  std::lock_guard lock(mu);
  // A failed check replaces the earlier answer with an empty one, so DownloadUpdate judges by the
  // last check to finish and not by an older success.
  latest = checked.ok() ? *checked : updates::Result{};
  return checked;
}

Result<std::string> Desktop::DownloadUpdate(const std::string& version) {
  updates::Result announced;
  {
    std::lock_guard lock(mu);
    // A refusal returns before the flag is set and before `done` exists, so it cannot clear the
    // flag of a download already running.
    TRY(updates::admitDownload(latest, downloading, version));
    // Copied, because another CheckUpdate may replace `latest` while the folder dialog or the
    // download is under way.
    announced = latest;
    downloading = true;
  }
  // Clears the flag on every way out: no window, a cancelled choice, a failed download or success.
  // Without it one early return would leave `downloading` set for the rest of the run.
  struct Done {
    Desktop* self;
    ~Done() {
      std::lock_guard lock(self->mu);
      self->downloading = false;
    }
  } done{this};
  Window* window = ctx.window.load();
  if (!window) return Error::user(msg::kNoWindow);
  TRY_ASSIGN(std::string folder, window->openFolder(updates::kSaveFolderTitle, std::string()));
  if (folder.empty()) return std::string();
  auto progress = [window](int percent) { window->emit("update-download", json::array({percent})); };
  TRY_ASSIGN(std::string saved, announced.Download(ctx.context, folder, progress));
  // Declared after `done`, so it is released first. In the other order the destructor of `done`
  // would wait for a mutex this thread still holds.
  std::lock_guard lock(mu);
  outputs.insert(saved);
  return saved;
}

// Hashes the salt followed by the password and keeps the first 16 hex digits, which is 64 bits.
// Any hashing failure gives an empty id.
std::string Desktop::passwordId(const std::string& password) const {
  auto digest = updates::Sha256::create();
  if (!digest.ok() || !digest->add(id_salt).ok() || !digest->add(password).ok()) return "";
  auto hex = digest->hex();
  return hex.ok() ? hex->substr(0, 16) : "";
}

json Desktop::Passwords() {
  json out = {{"available", true}, {"message", ""}, {"autoTry", auto_try.load()}, {"entries", json::array()}};
  auto listed = book->list();
  // A keyring that does not answer is reported inside the JSON, with no entries, so the settings
  // can still show the message and the automatic trying.
  if (!listed.ok()) {
    out["available"] = false;
    out["message"] = listed.error().text();
    return out;
  }
  for (const auto& password : listed->items()) out["entries"].push_back({{"id", passwordId(password)}});
  return out;
}

// Works out the id of each saved password again and compares, so no table from ids to passwords is
// kept. An id from an earlier run, or of a deleted entry, matches nothing.
Result<std::string> Desktop::passwordWithId(const std::string& id) {
  TRY_ASSIGN(SecretList listed, book->list());
  for (const auto& password : listed.items()) {
    // passwordId returns "" on failure, so without the empty test an empty `id` could match a
    // password whose digest failed.
    if (!id.empty() && passwordId(password) == id) return password;
  }
  return Error::user(msg::kUnknownSavedPassword);
}

Result<std::string> Desktop::RevealPassword(const std::string& id) { return passwordWithId(id); }

Status Desktop::AddPassword(const std::string& password) { return book->add(password); }

Status Desktop::DeletePassword(const std::string& id) {
  // The book removes by the password itself while the page knows only the id, so the text is
  // looked up first and wiped after use.
  TRY_ASSIGN(std::string password, passwordWithId(id));
  Status removed = book->remove(password);
  wipe(password);
  return removed;
}

Status Desktop::RememberPassword(const std::string& result) {
  std::string password;
  {
    std::lock_guard<std::mutex> hold(mu);
    auto found = rememberable.find(result);
    if (found == rememberable.end()) return Error::user(msg::kNothingToRemember);
    // The entry is taken out under the lock and the book is called after it, so a slow keyring
    // does not hold up other calls. A second request for the same result finds nothing to
    // remember.
    password = found->second;
    wipe(found->second);
    rememberable.erase(found);
  }
  Status added = book->add(password);
  wipe(password);
  return added;
}

// Takes effect the next time a call asks for the book. A job already started keeps the choice it
// began with.
void Desktop::SetAutoTry(bool on) { auto_try.store(on); }

}  // namespace tovrix
