/*
 * Exercises the desktop service both through its C++ methods and through the JSON bindings the
 * page calls, with a recording window in place of a real shell. Most packing tests share one
 * rhythm: start the job on another thread, wait for the engine script's "started" file, act while
 * the job is held at a named pipe, open the pipe, then collect the future. That order lets a test
 * cancel, close or start a second job at a known moment instead of relying on timing. The password
 * tests use the real engine directly with an in-memory password book, and compare the book's order
 * before and after calls.
 */
#include "desktop/desktop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "test_support.h"

namespace tovrix {
namespace {

using nlohmann::json;
using testing::exists;
using testing::makeFiles;
using testing::quote;
using testing::Scratch;
using testing::sh;
using testing::writeFile;

// Both texts are compared exactly with what the service answers. The busy text is expected in two
// situations: while another job runs, and after the user has agreed to quit.
constexpr const char* kBusy = "当前无法开始新任务";
constexpr const char* kCancelled = "已取消";

// Writes the low byte first whatever the byte order of the host: 2048 (0x00000800) becomes the
// bytes 00 08 00 00.
std::string le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = char(v >> (8 * i));
  return out;
}

// A version 1 CSO image of `iso` with every block stored uncompressed.
std::string storedCso(const std::string& iso) {
  // The image has to be a whole number of 2048-byte blocks, because the division below drops a
  // remainder and the index would then not cover the tail. The caller asserts this before it
  // calls.
  const uint32_t kBlock = 2048;
  uint32_t blocks = uint32_t(iso.size() / kBlock);
  // The fields add up to the 24 bytes the second one announces: 4 + 4 + 8 + 4 + 1 + 1 + 2. The
  // uncompressed size is a 64-bit field written as a low word and a zero high word, so this holds
  // for images below 4 GiB.
  std::string out = "CISO" + le32(24) + le32(uint32_t(iso.size())) + le32(0) + le32(kBlock) + char(1) +
                    char(0) + std::string(2, '\0');
  // Block data begins right after the index, which has one entry more than there are blocks. For 2
  // blocks that is 24 + 3 * 4 = 36.
  uint32_t offset = 24 + (blocks + 1) * 4;
  // The top bit of an entry marks its block as stored without compression. The extra last entry
  // only gives the end of the data, so it goes without the bit: for 2 blocks the offsets are 36
  // and 2084 with the bit, then 4132 without it.
  for (uint32_t i = 0; i <= blocks; ++i) out += le32((offset + i * kBlock) | (i < blocks ? 0x80000000u : 0));
  return out + iso;
}

// The result of a job that should end by itself; a job that does not (a
// fault in the service) fails the test and is released with `unblock`
// instead of hanging it.
Result<std::string> finish(std::future<Result<std::string>>& job, const std::function<void()>& unblock) {
  if (job.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the job did not end";
    // This has to be something that really ends the job, since the get() below waits without a
    // limit. The recorded failure is not fatal, so the caller still receives a result.
    unblock();
  }
  return job.get();
}

// A window driven by a script: dialogs answer what the test set, events and
// quit requests are recorded. Like the real shell, quit consults the
// before-close hook and records whether the window closed.
class ScriptedWindow : public Window {
 public:
  // Keeps only the pointer, so the service must outlive the calls made to this window. quit()
  // needs it to go back to the service's before-close hook.
  explicit ScriptedWindow(Desktop* desktop) : desktop_(desktop) {}

  // The empty list and empty string stand for a dialog the user cancelled. These two fields and
  // the answer function are read without the lock, so a test sets them while no call is using
  // them.
  Result<std::vector<std::string>> files = std::vector<std::string>{};
  Result<std::string> folder = std::string();
  // By default a question gets its cancel button, so a close during a job keeps the window open
  // unless the test sets another answer.
  std::function<Result<std::string>(const Question&)> answer = [](const Question& q) {
    return q.cancelButton;
  };

  Result<std::vector<std::string>> openFiles(const std::string& title) override {
    record("files: " + title);
    return files;
  }
  Result<std::string> openFolder(const std::string& title, const std::string&) override {
    record("folder: " + title);
    return folder;
  }
  Result<std::string> ask(const Question& question) override {
    {
      std::lock_guard<std::mutex> hold(mu_);
      questions_.push_back(question);
    }
    // Called after the lock is released, because an answer may wait for the job itself. The job's
    // progress events take the same mutex in emit(), so holding it here could leave both sides
    // waiting for each other.
    return answer(question);
  }
  void emit(const std::string& event, const json& args) override {
    std::lock_guard<std::mutex> hold(mu_);
    events_.push_back({event, args});
  }
  void quit() override {
    // Runs before the lock is taken: the hook may call ask(), which locks the same non-recursive
    // mutex. A true result means the window has to stay open.
    bool keep_open = desktop_->beforeClose(*this);
    std::lock_guard<std::mutex> hold(mu_);
    quits_.push_back(keep_open ? "kept open" : "closed");
  }

  // This and the getters below return copies made under the lock, so a test can walk through them
  // while a job's thread is still recording.
  std::vector<std::string> dialogs() {
    std::lock_guard<std::mutex> hold(mu_);
    return dialogs_;
  }
  std::vector<Question> questions() {
    std::lock_guard<std::mutex> hold(mu_);
    return questions_;
  }
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard<std::mutex> hold(mu_);
    return events_;
  }
  std::vector<std::string> quits() {
    std::lock_guard<std::mutex> hold(mu_);
    return quits_;
  }

 private:
  void record(const std::string& dialog) {
    std::lock_guard<std::mutex> hold(mu_);
    dialogs_.push_back(dialog);
  }

  Desktop* desktop_;
  std::mutex mu_;
  std::vector<std::string> dialogs_;
  std::vector<Question> questions_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<std::string> quits_;
};

// The engine stand-in: packing reports 5 %, then waits until the test opens
// the gate (or, with a "hang" file beside it, until it is killed); listing
// sleeps when a "slow" file is there; everything else is the real engine.
const char* kEngineScript =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "if [ \"$1\" = a ]; then\n"
    "  printf ' 5%%' >&2\n"
    "  touch \"$dir/started\"\n"
    "  if [ -e \"$dir/hang\" ]; then exec sleep 600; fi\n"
    "  cat \"$dir/gate\" >/dev/null\n"
    "fi\n"
    "if [ \"$1\" = l ] && [ -e \"$dir/slow\" ]; then exec sleep 600; fi\n"
    "exec ENGINE \"$@\"\n";

// Gives each test a fresh source folder, a separate folder for the engine script with its control
// files, and a started service. The script finds "gate", "started", "hang" and "slow" beside
// itself, so a test steers it by creating files in the engine folder. Only packing stops at the
// gate; listing, testing and extracting pass straight to the real engine and can be called on the
// test's own thread.
class DesktopService : public ::testing::Test {
 protected:
  DesktopService() {
    std::string script = kEngineScript;
    // Puts the shell-quoted path of the real engine in place of the 6 characters of the
    // placeholder, which occurs once in the script.
    script.replace(script.find("ENGINE"), 6, quote(testing::realEnginePath()));
    writeFile(engine / "engine.sh", script);
    sh("chmod +x " + quote(engine / "engine.sh"));
    // A named pipe makes the gate: the script's cat blocks on opening it until some process opens
    // it for writing.
    EXPECT_EQ(mkfifo((engine / "gate").c_str(), 0600), 0);
    writeFile(dir / "src.txt", testing::sampleBytes(4096));
    // This file is why ".keep" appears in the expected listings of the output folder. Anything
    // else found there came from a job.
    writeFile(dir / "out/.keep", "");
    // Hands the service its window. Until this call a Pick fails with a "not ready" error, as
    // PickBeforeTheWindowStartedFails shows.
    desktop.startup(window);
  }

  // The paths are absolute on purpose, since the service refuses a job whose source is a relative
  // path. Tests that need a bad job change one field of this one.
  Job packJob(const std::string& name = "src.txt") const {
    Job job;
    job.mode = JobMode::kPack;
    job.file = dir / name;
    job.folder = dir / "out";
    job.format = PackFormat::kZip;
    job.level = 1;
    return job;
  }

  // Execute returns only when the job has ended, so it gets a thread of its own. The job is copied
  // into the lambda, which lets callers pass a temporary. A future from std::async waits in its
  // destructor, so the job must be released before the future goes out of scope.
  std::future<Result<std::string>> startJob(const Job& job) {
    return std::async(std::launch::async, [this, job] { return desktop.Execute(job); });
  }

  // Waits until the stand-in engine has started packing.
  void waitUntilPacking() {
    while (!exists(engine / "started")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Removing the marker lets the next wait see only the next run. Without this, a test that
    // starts a second job would take the old file for it and act too early.
    std::remove((engine / "started").c_str());
  }

  // Lets the waiting stand-in engine go on.
  void openGate() {
    // Opening for writing blocks until the script's cat has the pipe open for reading, so it does
    // no harm to call this slightly before the script gets there. Closing without writing gives
    // cat an end of file, and the script moves on to the real engine.
    int fd = open((engine / "gate").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    close(fd);
  }

  // The page's method `name`.
  std::function<Result<json>(const json&)> bindingNamed(const std::string& name) {
    // Builds the list of bindings anew and returns a copy of the matching function, which
    // therefore outlives the list.
    for (auto& binding : desktop.bindings()) {
      if (binding.name == name) return binding.call;
    }
    ADD_FAILURE() << "no binding " << name;
    // A function that fails, rather than an empty one, which would throw when called. The test
    // then stops at its own assertion on the result.
    return [](const json&) -> Result<json> { return Error::system("no binding"); };
  }

  // Takes the place of the file manager: it records the path under a lock and reports success.
  // Tests read the list to see whether a Show really got as far as revealing something.
  Status show(const std::string& path) {
    std::lock_guard<std::mutex> hold(shown_mu);
    shown.push_back(path);
    return Status();
  }

  Scratch dir;
  Scratch engine;
  std::mutex shown_mu;
  std::vector<std::string> shown;
  // Member order matters here. The engine folder must exist before the service is built from its
  // path, and the window below takes the service's address. The script itself is only written in
  // the constructor body, after all of these members.
  Desktop desktop{Engine{engine / "engine.sh"}, [this](const std::string& path) { return show(path); }};
  ScriptedWindow window{&desktop};
};

TEST_F(DesktopService, SecondJobIsRefusedWhileTheFirstRuns) {
  auto first = startJob(packJob());
  waitUntilPacking();
  auto refused = startJob(packJob());
  // If the service did start this second job, it would stop at the gate. The bounded wait would
  // then report a failure and open the gate instead of hanging.
  auto second = finish(refused, [&] { openGate(); });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), kBusy);
  // The first job has been held at the gate all this time, so the refusal above really happened
  // while it was running.
  openGate();
  auto published = first.get();
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_EQ(published.value(), dir / "out/src.txt.zip");
  EXPECT_TRUE(exists(published.value()));
  // The exact listing also shows that no temporary file stays behind and that the refused job
  // wrote nothing.
  EXPECT_EQ(testing::listNames(dir / "out"), (std::vector<std::string>{".keep", "src.txt.zip"}));

  // Progress reached the page as one record per event, and 5 % was among them.
  bool saw_five = false;
  for (const auto& [event, args] : window.events()) {
    EXPECT_EQ(event, "progress");
    ASSERT_TRUE(args.is_array() && args.size() == 1) << args.dump();
    ASSERT_TRUE(args[0].is_object()) << args.dump();
    std::set<std::string> keys;
    for (const auto& item : args[0].items()) keys.insert(item.key());
    // Comparing the whole set means an added or renamed key fails too, so a change to the progress
    // record has to be made here as well.
    EXPECT_EQ(keys, (std::set<std::string>{"p", "speed"})) << args.dump();
    // The value comes from the " 5%" that the script prints to its error output before it waits at
    // the gate.
    if (args[0]["p"] == 5) saw_five = true;
  }
  EXPECT_TRUE(saw_five);
  EXPECT_TRUE(window.quits().empty());

  // The one-job rule is lifted once the job has returned.
  auto third = startJob(packJob());
  waitUntilPacking();
  openGate();
  auto again = third.get();
  ASSERT_TRUE(again.ok()) << again.error().text();
  // The first result is still in the folder and is not overwritten. The number goes before the
  // archive's extension, so "src.txt.zip" is followed by "src.txt (1).zip".
  EXPECT_EQ(again.value(), dir / "out/src.txt (1).zip");
}

TEST_F(DesktopService, CancelWithoutAJobChangesNothing) {
  // A cancel with nothing to cancel must not be remembered, or the job started next would end at
  // once.
  desktop.Cancel();
  auto job = startJob(packJob());
  waitUntilPacking();
  openGate();
  auto published = job.get();
  ASSERT_TRUE(published.ok()) << published.error().text();
}

TEST_F(DesktopService, CancelEndsTheRunningJob) {
  // Has to exist before the job starts, because the script looks for it once. The script then
  // replaces itself with a long sleep, so the job can end in good time only by being killed.
  writeFile(engine / "hang", "");
  auto job = startJob(packJob());
  waitUntilPacking();
  desktop.Cancel();
  auto published = job.get();
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().text(), kCancelled);
  // A cancelled pack leaves no partial archive in the output folder.
  EXPECT_EQ(testing::listNames(dir / "out"), std::vector<std::string>{".keep"});
  // Cancelling alone does not ask the window to quit; that follows only when the user agreed to
  // close.
  EXPECT_TRUE(window.quits().empty());

  // Nothing is left of the cancelled job: the next one starts and runs.
  std::remove((engine / "hang").c_str());
  auto next = startJob(packJob());
  waitUntilPacking();
  openGate();
  EXPECT_TRUE(next.get().ok());
}

TEST_F(DesktopService, FailedJobKeepsItsErrorAndPublishesNothing) {
  Job job = packJob();
  job.file = "src.txt";
  // Called on the test's own thread, as a job refused for its parameters never reaches the engine
  // and so never waits at the gate.
  auto published = desktop.Execute(job);
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().text(), "任务参数无效");
  // The path of a failed job is not remembered as a result, so Show refuses it without calling the
  // file manager.
  EXPECT_EQ(desktop.Show("src.txt").text(), "结果不可用");
  EXPECT_TRUE(shown.empty());
}

TEST_F(DesktopService, ShowRevealsOnlyResultsOfThisRun) {
  // The file exists and is readable, yet it is refused because no job of this service published
  // it.
  Status unpublished = desktop.Show(dir / "src.txt");
  ASSERT_FALSE(unpublished.ok());
  EXPECT_EQ(unpublished.text(), "结果不可用");
  EXPECT_TRUE(shown.empty());

  auto job = startJob(packJob());
  waitUntilPacking();
  openGate();
  auto published = job.get();
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_TRUE(desktop.Show(published.value()).ok());
  EXPECT_EQ(shown, std::vector<std::string>{published.value()});

  // A new run (a new service) knows no earlier results.
  Desktop restarted{Engine{engine / "engine.sh"}, [this](const std::string& path) { return show(path); }};
  EXPECT_EQ(restarted.Show(published.value()).text(), "结果不可用");
  // Both services share the same callback, so an unchanged count proves that the second one
  // refused before it called it.
  EXPECT_EQ(shown.size(), 1u);
}

TEST_F(DesktopService, ShowReturnsTheFileManagersError) {
  // Uses the same engine script as the fixture, so the fixture's helpers for waiting and opening
  // the gate work for this service too.
  Desktop failing{Engine{engine / "engine.sh"},
                  [](const std::string&) -> Status { return Error::system("file manager: no reply"); }};
  ScriptedWindow other(&failing);
  failing.startup(other);
  auto job = std::async(std::launch::async, [&] { return failing.Execute(packJob()); });
  waitUntilPacking();
  openGate();
  auto published = job.get();
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_EQ(failing.Show(published.value()).text(), "file manager: no reply");
}

TEST_F(DesktopService, CloseWithoutAJobAsksNothing) {
  // False lets the window close. With no job running there is nothing to stop, so no question is
  // put.
  EXPECT_FALSE(desktop.beforeClose(window));
  EXPECT_TRUE(window.questions().empty());
  // Closing without a job does not count as agreeing to quit.
  auto job = startJob(packJob());
  waitUntilPacking();
  openGate();
  EXPECT_TRUE(job.get().ok());
}

TEST_F(DesktopService, CloseDuringAJobAsksFirst) {
  // Each row is a reply to the close question and whether it counts as agreeing. The button's
  // label and a plain "Yes" both agree; a dialog that fails is treated like a refusal, so an error
  // never stops the user's job.
  static const struct {
    const char* name;
    Result<std::string> reply;
    bool quits;
  } cases[] = {
      {"继续处理", std::string("继续处理"), false},
      {"No", std::string("No"), false},
      {"dialog failed", Error::system("no display"), false},
      {"退出", std::string("退出"), true},
      {"Yes", std::string("Yes"), true},
  };
  for (const auto& c : cases) {
    Scratch engine_dir;
    // The script locates its control files by its own path, so the copy works with the new
    // folder's gate and markers. A separate folder per case keeps the "hang" file of one case from
    // affecting another. Only the content is copied, so the executable bit is set again
    // afterwards.
    writeFile(engine_dir / "engine.sh", testing::readFile(engine / "engine.sh"));
    sh("chmod +x " + quote(engine_dir / "engine.sh"));
    ASSERT_EQ(mkfifo((engine_dir / "gate").c_str(), 0600), 0);
    // When the user agrees, the job must end by being stopped, so here the engine sleeps instead
    // of waiting at the gate. In the other cases the job has to finish normally once the gate
    // opens.
    if (c.quits) writeFile(engine_dir / "hang", "");
    Desktop service{Engine{engine_dir / "engine.sh"}, [](const std::string&) { return Status(); }};
    ScriptedWindow shell(&service);
    service.startup(shell);
    shell.answer = [&](const Question&) { return c.reply; };

    auto job = std::async(std::launch::async, [&] { return service.Execute(packJob()); });
    while (!exists(engine_dir / "started")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // True means the window stays, hence the negation.
    EXPECT_EQ(service.beforeClose(shell), !c.quits)
        << c.name << ": the window stays while the job runs, or goes at once when the user agrees";

    auto questions = shell.questions();
    ASSERT_EQ(questions.size(), 1u) << c.name;
    EXPECT_EQ(questions[0].title, "Tovrix");
    EXPECT_EQ(questions[0].message, "停止当前任务并退出？");
    EXPECT_EQ(questions[0].buttons, (std::vector<std::string>{"继续处理", "退出"}));
    EXPECT_EQ(questions[0].defaultButton, "继续处理");
    EXPECT_EQ(questions[0].cancelButton, "继续处理");

    if (!c.quits) {
      // The fixture's own helper opens the gate in the fixture's engine folder, not the one made
      // for this case.
      int fd = open((engine_dir / "gate").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      close(fd);
    }
    auto published = finish(job, [&] { service.Cancel(); });
    if (c.quits) {
      ASSERT_FALSE(published.ok()) << c.name;
      EXPECT_EQ(published.error().text(), kCancelled) << c.name;
      // The job's end asks to quit again, which closes without a question.
      EXPECT_EQ(shell.quits(), std::vector<std::string>{"closed"}) << c.name;
      // Still the single question from the first close, although the hook has run twice by now.
      EXPECT_EQ(shell.questions().size(), 1u) << c.name;
      auto refused = std::async(std::launch::async, [&] { return service.Execute(packJob()); });
      auto later = finish(refused, [&] { service.Cancel(); });
      ASSERT_FALSE(later.ok()) << c.name;
      EXPECT_EQ(later.error().text(), kBusy) << c.name << ": no job starts once the user agreed to quit";
    } else {
      EXPECT_TRUE(published.ok()) << c.name << ": the job went on untouched";
      EXPECT_TRUE(shell.quits().empty()) << c.name;
    }
  }
}

TEST_F(DesktopService, JobThatEndsWhileTheQuestionIsOpenClosesAtOnce) {
  // Declared before the answer because the lambda refers to it, but assigned only afterwards. The
  // answer runs later, from inside beforeClose, when the future is valid.
  std::future<Result<std::string>> job;
  Result<std::string> published = Error::system("not run");
  window.answer = [&](const Question&) -> Result<std::string> {
    // The gate is opened and the result collected while the question is still pending, so the job
    // is completely over before the reply goes back to the service.
    openGate();
    published = job.get();
    return std::string("退出");
  };
  job = startJob(packJob());
  waitUntilPacking();
  EXPECT_FALSE(desktop.beforeClose(window)) << "nothing runs any more: the window closes now";
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_TRUE(window.quits().empty()) << "the job ended before the user agreed; it asks nothing";
  // Agreeing to quit still counts although the job was already gone, so no new job starts. The
  // refusal comes before the engine, which is why this can run on the test's own thread.
  auto later = desktop.Execute(packJob());
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().text(), kBusy);
}

TEST_F(DesktopService, PickAsksTheWindow) {
  // "source" and "folder" open the same folder dialog; only "files" allows several choices.
  static const struct {
    const char* kind;
    const char* dialog;
  } cases[] = {
      {"files", "files: 选择文件"}, {"source", "folder: 选择文件夹"}, {"folder", "folder: 选择文件夹"}};
  for (const auto& c : cases) {
    ScriptedWindow shell(&desktop);
    // A later startup replaces the window the service talks to, so each round records its own
    // dialogs.
    desktop.startup(shell);
    auto cancelled = desktop.Pick(c.kind);
    ASSERT_TRUE(cancelled.ok()) << c.kind;
    // A cancelled dialog is a success with nothing chosen. For a folder, the empty string becomes
    // an empty list, not a list holding one empty path.
    EXPECT_TRUE(cancelled->empty()) << c.kind;
    EXPECT_EQ(shell.dialogs(), std::vector<std::string>{c.dialog}) << c.kind;

    shell.files = std::vector<std::string>{"/b/2.zip", "/a/1.zip"};
    shell.folder = std::string("/data/新 文件夹");
    auto chosen = desktop.Pick(c.kind);
    ASSERT_TRUE(chosen.ok()) << c.kind;
    // The files keep the order in which the dialog gave them, and a single folder comes back as a
    // list of one.
    EXPECT_EQ(chosen.value(), std::string(c.kind) == "files" ? shell.files.value()
                                                             : std::vector<std::string>{"/data/新 文件夹"});

    shell.files = Error::system("dialog broke");
    shell.folder = Error::system("dialog broke");
    auto failed = desktop.Pick(c.kind);
    ASSERT_FALSE(failed.ok()) << c.kind;
    EXPECT_EQ(failed.error().text(), "dialog broke");
  }
  // The windows of the loop are gone by now, so the service is given back the fixture's window,
  // which lives as long as the test.
  desktop.startup(window);
}

TEST_F(DesktopService, PickOfAnUnknownKindOpensNoDialog) {
  ScriptedWindow shell(&desktop);
  desktop.startup(shell);
  // Near misses of the accepted kinds: the match is exact as to case, plural and trailing spaces.
  for (const char* kind : {"", "File", "folders", "files "}) {
    auto picked = desktop.Pick(kind);
    ASSERT_FALSE(picked.ok()) << kind;
    EXPECT_EQ(picked.error().text(), "参数无效") << kind;
  }
  EXPECT_TRUE(shell.dialogs().empty());
  desktop.startup(window);
}

TEST_F(DesktopService, PickBeforeTheWindowStartedFails) {
  Desktop early{Engine{engine / "engine.sh"}};
  auto picked = early.Pick("files");
  ASSERT_FALSE(picked.ok());
  EXPECT_EQ(picked.error().text(), "窗口尚未就绪");
}

TEST_F(DesktopService, SourceInfoOfFilesAndFolders) {
  makeFiles(dir, {"tree/", "tree/a.txt", "tree/sub/", "tree/sub/b.bin", "tree/file-link@a.txt",
                  "tree/folder-link@sub", "tree/outside@../src.txt", "empty/", "tree-link@tree"});
  // Each file holds its own name; links inside the tree count for nothing.
  const int64_t tree_bytes = int64_t(std::string("tree/a.txt").size() + std::string("tree/sub/b.bin").size());
  const struct {
    const char* name;
    int64_t bytes;
    bool directory;
  } cases[] = {
      {"src.txt", 4096, false},
      {"tree", tree_bytes, true},
      {"tree-link", tree_bytes, true},
      {"empty", 0, true},
  };
  for (const auto& c : cases) {
    auto info = desktop.SourceInfo(dir / c.name);
    ASSERT_TRUE(info.ok()) << c.name << ": " << info.error().text();
    EXPECT_EQ(info->bytes, c.bytes) << c.name;
    EXPECT_EQ(info->directory, c.directory) << c.name;
  }
  auto device = desktop.SourceInfo("/dev/null");
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().text(), "只能打开普通文件，管道、设备或套接字等特殊文件无法读取");
  auto missing = desktop.SourceInfo(dir / "missing");
  ASSERT_FALSE(missing.ok());
  // Only the file's name is looked for, which leaves the rest of the message free to change.
  EXPECT_NE(missing.error().text().find("missing"), std::string::npos) << missing.error().text();
}

TEST_F(DesktopService, ArchiveInfoSummaries) {
  // A raw split set, a numbered 7Z set, a CSO disc image, a plain ZIP, a set with a gap.
  writeFile(dir / "v.img.part1", std::string(1000, 'a'));
  writeFile(dir / "v.img.part2", std::string(500, 'b'));
  writeFile(dir / "pack/one.txt", testing::sampleBytes(3000, 2));
  writeFile(dir / "pack/two.txt", "22");
  // The contents of 3000 and 2 bytes give the expanded size of 3002 in the expected summary.
  sh("cd " + quote(dir / "pack") + " && zip -q ../plain.zip one.txt two.txt");
  // Stored without compression, the 3000 bytes cannot fit in one volume of 2000, so there are at
  // least two. The exact number and size of volumes also depend on the archive's own headers, so
  // they are counted from the folder below.
  sh("cd " + quote(dir / "pack") + " && " + testing::realEnginePath() +
     " a -bd -mx=0 -v2000b ../set.7z one.txt >/dev/null");
  sh("xorriso -as mkisofs -quiet -o " + quote(dir / "disc.iso") + " " + quote(dir / "pack") + " 2>/dev/null");
  std::string iso = testing::readFile(dir / "disc.iso");
  ASSERT_EQ(iso.size() % 2048, 0u);
  writeFile(dir / "game.cso", storedCso(iso));
  // One byte is no RAR data, but the expected error is about the set itself: volumes 1 and 3 are
  // there and number 2 is named as lacking.
  writeFile(dir / "film.part1.rar", "1");
  writeFile(dir / "film.part3.rar", "3");

  int64_t set_bytes = 0;
  int set_volumes = 0;
  for (const auto& name : testing::listNames(dir.path())) {
    if (name.starts_with("set.7z.")) {
      set_bytes += int64_t(testing::readFile(dir / name).size());
      ++set_volumes;
    }
  }
  ASSERT_GE(set_volumes, 2);

  static const struct {
    const char* name;
    const char* json;  // what the page receives; "" for the numbered set, checked below
  } cases[] = {
      {"v.img.part2",
       R"({"count":0,"encrypted":false,"expanded":0,"format":"分卷","savedPassword":false,"unknown":true,"volumeBytes":1500,"volumes":2})"},
      {"game.cso",
       R"({"count":0,"encrypted":false,"expanded":0,"format":"CSO · 光盘镜像","savedPassword":false,"unknown":true,"volumeBytes":0,)"
       R"("volumes":0})"},
      {"plain.zip",
       R"({"count":2,"encrypted":false,"expanded":3002,"format":"ZIP","savedPassword":false,"unknown":false,"volumeBytes":0,)"
       R"("volumes":0})"},
  };
  // Going through the binding checks the JSON the page gets. The library keeps object keys sorted,
  // so the dumped text is stable, and a field added to the summary has to be added to the expected
  // texts too.
  auto call = bindingNamed("ArchiveInfo");
  for (const auto& c : cases) {
    auto out = call(json::array({dir / c.name}));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    EXPECT_EQ(out->dump(), c.json) << c.name;
  }

  // Asked through the second volume, the summary still covers the whole set.
  auto set = desktop.ArchiveInfo(dir / "set.7z.002");
  ASSERT_TRUE(set.ok()) << set.error().text();
  EXPECT_EQ(set->format, "7Z");
  EXPECT_EQ(set->volumes, set_volumes);
  EXPECT_EQ(set->volumeBytes, set_bytes);
  EXPECT_EQ(set->count, 1);
  EXPECT_EQ(set->expanded, 3000u);

  auto gap = desktop.ArchiveInfo(dir / "film.part1.rar");
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().text(), "缺少分卷 film.part2.rar");
}

TEST_F(DesktopService, ArchiveInfoGivesUpAfterFifteenSeconds) {
  // Makes the engine sleep on a listing for far longer than the limit, so this test takes as long
  // as the service is willing to wait.
  writeFile(engine / "slow", "");
  writeFile(dir / "slow.zip", "not really");
  auto info = desktop.ArchiveInfo(dir / "slow.zip");
  ASSERT_FALSE(info.ok());
  // The kind tells a time limit from the cancelled error that closing the window gives.
  EXPECT_EQ(info.error().kind(), ErrorKind::kDeadline) << info.error().text();
}

TEST_F(DesktopService, InspectListsOnTheApplicationsContext) {
  writeFile(dir / "pack/one.txt", "1");
  sh("cd " + quote(dir / "pack") + " && zip -q ../plain.zip one.txt");
  auto call = bindingNamed("Inspect");
  auto out = call(json::array({dir / "plain.zip", ""}));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(out->dump(), R"({"count":1,"format":"ZIP","rows":[{"locked":false,"name":"one.txt","size":1}]})");
  // The same archive by a relative path is refused, so the page has to send absolute ones.
  auto relative = call(json::array({"plain.zip", ""}));
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().text(), "请选择本地文件");
}

TEST_F(DesktopService, ClosingTheWindowEndsEveryCallStillRunning) {
  writeFile(engine / "slow", "");
  writeFile(dir / "slow.7z", "not really");
  auto inspect = std::async(std::launch::async, [&] {
    return desktop.Inspect(dir / "slow.7z", "");
  });
  auto summary = std::async(std::launch::async, [&] { return desktop.ArchiveInfo(dir / "slow.7z"); });
  // Still running after 300 ms shows that the listing is really in progress when the window
  // closes; a call that had failed at once would prove nothing below.
  EXPECT_EQ(inspect.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  desktop.closed();
  // Five seconds is well below both the engine's sleep and the summary's own time limit, so an end
  // within it can only come from the close.
  ASSERT_EQ(inspect.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the listing was ended";
  ASSERT_EQ(summary.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the summary was ended";
  EXPECT_FALSE(inspect.get().ok());
  auto ended = summary.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().kind(), ErrorKind::kCancelled) << ended.error().text();
}

TEST_F(DesktopService, InspectTakesTheCodePageOfLegacyZipNames) {
  // The name is stored as GB18030 bytes, so how it reads depends on the code page chosen.
  writeFile(dir / "gbk.zip", testing::rawZip({testing::RawZipEntry{testing::encodeText("说明.txt", "GB18030"), "1"}}));
  auto call = bindingNamed("Inspect");
  auto chosen = call(json::array({dir / "gbk.zip", ""}));
  ASSERT_TRUE(chosen.ok()) << chosen.error().text();
  EXPECT_EQ((*chosen)["format"], "ZIP · GBK");
  EXPECT_EQ((*chosen)["rows"][0]["name"], "说明.txt");
  // The optional third argument overrides the service's own choice. The two characters are the
  // bytes CB B5 C3 F7, which CP437 shows as the four signs expected below; the format label
  // changes with it.
  auto given = call(json::array({dir / "gbk.zip", "", "cp437"}));
  ASSERT_TRUE(given.ok()) << given.error().text();
  EXPECT_EQ((*given)["format"], "ZIP · CP437");
  EXPECT_EQ((*given)["rows"][0]["name"], "╦╡├≈.txt");
}

TEST_F(DesktopService, BindingsCoverThePagesMethods) {
  std::set<std::string> names;
  for (const auto& b : desktop.bindings()) names.insert(b.name);
  // The sets have to be equal, so a binding added, renamed or dropped in the service needs the
  // same change here.
  EXPECT_EQ(names, (std::set<std::string>{"Pick", "StartFiles", "StartMode", "GroupFiles", "SourceInfo",
                                          "ArchiveInfo", "Inspect", "OpenContents", "ContentsFolder", "ContentsSearch",
                                          "CloseContents", "TestArchive", "Execute", "Cancel", "Show",
                                          "UpdateConfig", "CheckUpdate", "DownloadUpdate", "Passwords",
                                          "RevealPassword", "AddPassword", "DeletePassword", "SetAutoTry",
                                          "RememberPassword"}));
}

TEST_F(DesktopService, ThePageTakesTheStartFilesOnce) {
  auto call = bindingNamed("StartFiles");
  auto none = call(json::array());
  ASSERT_TRUE(none.ok());
  // Before any files were given the answer is an empty array, not null, so the page can treat both
  // cases alike.
  EXPECT_EQ(*none, json::array());
  desktop.openAtStart({dir / "a.zip", dir / "film.part2.rar"});
  auto first = call(json::array());
  ASSERT_TRUE(first.ok());
  // The paths come back as they were given: a second volume is not swapped for the first here,
  // which is what GroupFiles does.
  EXPECT_EQ(*first, json::array({dir / "a.zip", dir / "film.part2.rar"}));
  auto again = call(json::array());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, json::array());
}

TEST_F(DesktopService, TheStartModeSaysWhatTheFilesWereOpenedFor) {
  // An error's text takes the place of the mode, so a failed call shows up in the comparison
  // instead of being read as a value.
  auto mode = [this]() -> json {
    auto answered = bindingNamed("StartMode")(json::array());
    return answered.ok() ? answered.value() : json(answered.error().text());
  };
  EXPECT_EQ(mode(), "extract");
  static const struct {
    StartKind kind;
    const char* mode;
  } cases[] = {
      {StartKind::kPack, "pack"}, {StartKind::kPassword, "password"}, {StartKind::kExtract, "extract"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    desktop.openAtStart({dir / "a.zip"}, c.kind);
    EXPECT_EQ(mode(), c.mode);
    // Unlike the files, the mode stays once the page has taken them.
    auto files = bindingNamed("StartFiles")(json::array());
    ASSERT_TRUE(files.ok());
    EXPECT_EQ(files.value(), json::array({dir / "a.zip"}));
    EXPECT_EQ(mode(), c.mode);
  }
}

TEST_F(DesktopService, BindingsDecodeTheirArguments) {
  makeFiles(dir, {"film.part1.rar", "film.part2.rar", "other.zip"});
  // Exactly one of the value and the error is set in a row, and the loop uses the null value to
  // tell which. The rows cover absent arguments, wrong types and arguments that are no array, next
  // to calls that succeed; a call without a result answers JSON null.
  static const struct {
    const char* method;
    json args;
    const char* value;  // the JSON value, or null when the call fails
    const char* error;
  } cases[] = {
      {"Pick", json::array({"files"}), "[]", nullptr},
      {"Pick", json::array({"folder"}), "[]", nullptr},
      {"Pick", json::array(), nullptr, "参数无效"},
      {"GroupFiles", json::array({json::array()}), "[]", nullptr},
      {"GroupFiles", json::array({"not a list"}), nullptr, "参数无效"},
      {"SourceInfo", json::array({dir / "src.txt"}), R"({"bytes":4096,"directory":false})", nullptr},
      {"SourceInfo", json::array({42}), nullptr, "参数无效"},
      {"ArchiveInfo", json::object(), nullptr, "参数无效"},
      {"Inspect", json::array({dir / "src.txt"}), nullptr, "参数无效"},
      {"Execute", json::array({json::object({{"mode", "pack"}})}), nullptr, "任务参数无效"},
      {"Execute", json::array({"job"}), nullptr, "任务参数无效"},
      {"Cancel", json::array(), "null", nullptr},
      {"Show", json::array({dir / "src.txt"}), nullptr, "结果不可用"},
      {"Show", json::array({nullptr}), nullptr, "参数无效"},
  };
  for (const auto& c : cases) {
    auto out = bindingNamed(c.method)(c.args);
    std::string what = std::string(c.method) + c.args.dump();
    if (c.value) {
      ASSERT_TRUE(out.ok()) << what << ": " << out.error().text();
      EXPECT_EQ(out->dump(), c.value) << what;
    } else {
      ASSERT_FALSE(out.ok()) << what;
      EXPECT_EQ(out.error().text(), c.error) << what;
    }
  }
  auto grouped = bindingNamed("GroupFiles")(
      json::array({json::array({dir / "film.part2.rar", dir / "other.zip", dir / "film.part1.rar"})}));
  ASSERT_TRUE(grouped.ok());
  // The two volumes become one entry named by the first volume, even though the second was listed
  // before it.
  EXPECT_EQ(*grouped, json::array({dir / "film.part1.rar", dir / "other.zip"}));
}

TEST_F(DesktopService, ExecuteThroughTheBindingReturnsThePath) {
  json job = {{"mode", "pack"}, {"file", dir / "src.txt"}, {"folder", dir / "out"}, {"deep", false},
              {"media", false}, {"password", ""},          {"format", "7z"},        {"level", 0}};
  // Packing stops at the gate, so the call runs on its own thread while this one opens it.
  auto out = std::async(std::launch::async, [&] { return bindingNamed("Execute")(json::array({job})); });
  waitUntilPacking();
  openGate();
  auto published = out.get();
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_EQ(*published, json(dir / "out/src.txt.7z"));
  // The path published through one binding is known to the other, since both act on the same
  // service.
  EXPECT_TRUE(bindingNamed("Show")(json::array({dir / "out/src.txt.7z"})).ok());
}

TEST_F(DesktopService, SpecialFilesAreRefusedByEveryCallThatReadsASource) {
  ASSERT_EQ(mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
  // The link has a relative target and another extension, so the check has to look at the file the
  // link leads to, not at the name.
  ASSERT_EQ(symlink("pipe.zip", (dir / "link.7z").c_str()), 0);
  for (const char* name : {"pipe.zip", "link.7z"}) {
    for (const char* call : {"SourceInfo", "ArchiveInfo", "Inspect"}) {
      json args = std::string(call) == "Inspect" ? json::array({dir / name, ""}) : json::array({dir / name});
      auto answer = std::async(std::launch::async, [&] { return bindingNamed(call)(args); });
      // The bound only keeps a call that opens the pipe from hanging the
      // suite: a writer then releases it.
      if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        int writer = ::open((dir / "pipe.zip").c_str(), O_WRONLY | O_NONBLOCK);
        answer.wait();
        if (writer >= 0) ::close(writer);
        ADD_FAILURE() << call << " " << name << ": the call opened the pipe";
        continue;
      }
      auto out = answer.get();
      ASSERT_FALSE(out.ok()) << call << " " << name;
      EXPECT_EQ(out.error().text(), "只能打开普通文件，管道、设备或套接字等特殊文件无法读取")
          << call << " " << name;
    }
  }
}

TEST_F(DesktopService, UpdateMethods) {
  json config = desktop.UpdateConfig();
  // Tied to the release of the real engine in use, so it has to be raised together with it.
  EXPECT_EQ(config["engine"], "26.03") << "the credit line names the running engine";
  EXPECT_TRUE(config["current"].is_string());

  auto download = desktop.DownloadUpdate("26.0101.0000");
  // Reading the error only when there is one keeps an unexpected success a plain mismatch with an
  // empty text.
  EXPECT_EQ(download.ok() ? "" : download.error().text(), "请重新检查更新") << "no check announced it";
  // Whether an update address is preset depends on the build, so this runs only when there is
  // none. An address of blanks then counts as not set.
  if (config["endpoint"] == "") {
    auto checked = desktop.CheckUpdate("  ");
    EXPECT_EQ(checked.ok() ? "" : checked.error().text(), "请先设置更新地址");
  }
  auto bad = desktop.CheckUpdate("http://example.com/updates/");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(window.dialogs().size(), 0u) << "no folder asked for without an announced version";
}

// The password book as the page sees it: ids, never the passwords, but for
// the one asked for; and the automatic trying of jobs and summaries.
class DesktopPasswords : public ::testing::Test {
 protected:
  DesktopPasswords() {
    auto owned = std::make_unique<testing::MemoryBook>(std::vector<std::string>{"one", "two", "right"});
    // The pointer is taken before the book moves into the service, which owns it from then on. It
    // lets the tests look at the order of the passwords and make the book fail, and is valid as
    // long as the service lives.
    book = owned.get();
    // The real engine has no gate, so these tests call Execute directly. No window is ever started
    // here; the jobs run without one.
    desktop = std::make_unique<Desktop>(testing::realEngine(), nullptr, std::move(owned));
    writeFile(dir / "src/small.txt", "hello\n");
    writeFile(dir / "src/big.bin", testing::sampleBytes(100000));
    // The names are encrypted as well, so even a listing needs the password. The one that fits is
    // last in the book, so two wrong ones come before it.
    sh("cd " + quote(dir / "src") + " && " + quote(testing::realEnginePath()) +
       " a -t7z -mhe=on -pright ../locked.7z small.txt big.bin >/dev/null");
  }
  // Returns an error for an unknown name, so the missing binding shows in the text of the
  // assertion that fails.
  Result<json> call(const std::string& name, const json& args) {
    for (auto& binding : desktop->bindings()) {
      if (binding.name == name) return binding.call(args);
    }
    return Error::system("no binding " + name);
  }
  // The ids come in the order of the book, which lets a test match an id to a password by
  // position.
  std::vector<std::string> ids() {
    auto listed = call("Passwords", json::array());
    std::vector<std::string> out;
    for (const auto& entry : (*listed)["entries"]) out.push_back(entry["id"]);
    return out;
  }
  // Leaves the password empty, which is what lets the service try the saved ones.
  Job extraction() {
    Job job;
    job.file = dir / "locked.7z";
    job.folder = dir.path();
    return job;
  }
  Scratch dir;
  testing::MemoryBook* book = nullptr;
  std::unique_ptr<Desktop> desktop;
};

TEST_F(DesktopPasswords, ThePageSeesIdsAndOnePasswordWhenItAsks) {
  auto listed = call("Passwords", json::array());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)["available"], true);
  EXPECT_EQ((*listed)["autoTry"], true);
  ASSERT_EQ((*listed)["entries"].size(), 3u);
  for (const char* password : {"one", "two", "right"}) {
    EXPECT_EQ(listed->dump().find(password), std::string::npos) << "no password in the list";
  }
  std::vector<std::string> before = ids();
  EXPECT_EQ(std::set<std::string>(before.begin(), before.end()).size(), 3u);
  auto shown = call("RevealPassword", json::array({before[1]}));
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(*shown, "two");
  // An id that was never handed out is refused by the same call that just revealed a password.
  auto unknown = call("RevealPassword", json::array({"0123456789abcdef"}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "密码本中没有这个密码");

  ASSERT_TRUE(call("AddPassword", json::array({"new"})).ok());
  // A new password goes to the front, which moves the others down by one.
  EXPECT_EQ(book->passwords(), (std::vector<std::string>{"new", "one", "two", "right"}));
  EXPECT_EQ(ids()[1], before[0]) << "an id stays with its password as the order changes";
  auto empty = call("AddPassword", json::array({""}));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "密码不能为空");

  ASSERT_TRUE(call("DeletePassword", json::array({before[0]})).ok());
  EXPECT_EQ(book->passwords(), (std::vector<std::string>{"new", "two", "right"}));
  // The id went with its password, so deleting it a second time is an error and not a silent
  // success.
  EXPECT_FALSE(call("DeletePassword", json::array({before[0]})).ok());
  EXPECT_FALSE(call("SetAutoTry", json::array({"yes"})).ok()) << "a switch is a boolean";
}

TEST_F(DesktopPasswords, SummaryAndJobTryTheBookWhileTheSwitchIsOn) {
  auto info = call("ArchiveInfo", json::array({dir / "locked.7z"}));
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ((*info)["savedPassword"], true);
  EXPECT_EQ((*info)["count"], 2);
  EXPECT_EQ(book->passwords(), (std::vector<std::string>{"one", "two", "right"})) << "a summary opens nothing";

  auto published = desktop->Execute(extraction());
  ASSERT_TRUE(published.ok()) << published.error().text();
  EXPECT_EQ(testing::readFile(*published + "/small.txt"), "hello\n");
  // The password that opened the archive moves to the front, so it is the first one tried next
  // time.
  EXPECT_EQ(book->passwords().front(), "right");

  ASSERT_TRUE(call("SetAutoTry", json::array({false})).ok());
  auto listed = call("Passwords", json::array());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)["autoTry"], false);
  // With the switch off the saved passwords stay in the book but are not used. The names are
  // encrypted, so the summary cannot be made and has to ask, just like the job below.
  auto off = call("ArchiveInfo", json::array({dir / "locked.7z"}));
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().text(), "请输入解压密码");
  auto refused = desktop->Execute(extraction());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "请输入解压密码");
}

TEST_F(DesktopPasswords, ATypedPasswordIsRememberedOnlyAfterItsJobSucceeded) {
  Job typed = extraction();
  typed.password = "wrong";
  // The right password is in the book and the switch is on, yet the job fails: a typed password is
  // used as it is and not replaced by a saved one.
  ASSERT_FALSE(desktop->Execute(typed).ok());
  typed.password = "right";
  (void)book->remove("right");  // not there yet: nothing was remembered
  auto published = desktop->Execute(typed);
  ASSERT_TRUE(published.ok()) << published.error().text();
  // The typed password is tied to the result its job published, so another path finds nothing to
  // remember.
  auto other = call("RememberPassword", json::array({dir / "elsewhere"}));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), "此任务没有可记住的密码");
  ASSERT_TRUE(call("RememberPassword", json::array({*published})).ok());
  // It was taken out of the book above, so its return to the front is the work of this call alone.
  EXPECT_EQ(book->passwords(), (std::vector<std::string>{"right", "one", "two"}));
  EXPECT_FALSE(call("RememberPassword", json::array({*published})).ok()) << "once";
}

// Encrypted names in the contents view: the saved passwords first, the one
// that fits kept by the service for the view's test and never answered; with
// the switch off, the view asks (none typed, then a wrong one) until the
// right one opens it.
TEST_F(DesktopPasswords, TheContentsViewTriesTheBookThenAsks) {
  auto opened = call("OpenContents", json::array({dir / "locked.7z", ""}));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ((*opened)["count"], 2);
  EXPECT_EQ((*opened)["savedPassword"], true);
  EXPECT_EQ(opened->dump().find("right"), std::string::npos) << "the saved password stays in the service";
  EXPECT_EQ(book->passwords().front(), "right") << "the one that fit moves first";
  const int64_t id = (*opened)["id"];
  // The third argument names the open view, so the test can use the password found for it although
  // none is sent.
  auto tested = call("TestArchive", json::array({dir / "locked.7z", "", id}));
  ASSERT_TRUE(tested.ok()) << tested.error().text();
  EXPECT_EQ(*tested, "压缩包完好");
  ASSERT_TRUE(call("CloseContents", json::array({id})).ok());
  // The switch is still on and the fitting password is still in the book, so this also shows that
  // the test takes a saved password only from an open view.
  auto closed = call("TestArchive", json::array({dir / "locked.7z", "", id}));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), "请输入解压密码") << "closed, the view's password is gone";

  ASSERT_TRUE(call("SetAutoTry", json::array({false})).ok());
  for (const auto& [typed, said] : std::vector<std::pair<std::string, std::string>>{
           {"", "请输入解压密码"}, {"wrong", "请检查解压密码"}}) {
    auto asking = call("OpenContents", json::array({dir / "locked.7z", typed}));
    ASSERT_TRUE(asking.ok()) << asking.error().text();
    // Needing a password is not a failed call here: the answer holds just the text to show, with
    // no id, since no view was opened.
    EXPECT_EQ(*asking, (json{{"password", said}})) << "typed: " << typed;
  }
  auto right = call("OpenContents", json::array({dir / "locked.7z", "right"}));
  ASSERT_TRUE(right.ok());
  EXPECT_EQ((*right)["count"], 2);
  // The password was typed this time, so the flag is false although the same one is in the book.
  EXPECT_EQ((*right)["savedPassword"], false);
}

TEST_F(DesktopPasswords, WithoutAKeyringTheBookSaysSoAndJobsAsk) {
  // Makes the book behave like one whose keyring cannot be reached.
  book->fail = true;
  auto listed = call("Passwords", json::array());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)["available"], false);
  EXPECT_EQ((*listed)["message"], "系统密钥环不可用，无法保存密码");
  EXPECT_EQ((*listed)["entries"], json::array());
  auto added = call("AddPassword", json::array({"x"}));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().text(), "系统密钥环不可用，无法保存密码");
  auto refused = desktop->Execute(extraction());
  ASSERT_FALSE(refused.ok());
  // The job asks for a password as if the book were empty, so a broken keyring does not keep a
  // user from typing one.
  EXPECT_EQ(refused.error().text(), "请输入解压密码");
}

}  // namespace
}  // namespace tovrix

namespace tovrix {
namespace {

// The contents view through the page's own calls: open, one folder at a
// time, search, a job over the chosen entries, the test, close.
TEST_F(DesktopService, ContentsViewBrowsesSearchesExtractsTheChoiceAndTests) {
  writeFile(dir / "tree/文档/报告.txt", "report");
  writeFile(dir / "tree/文档/附件.bin", "12345");
  writeFile(dir / "tree/readme.txt", "readme");
  // Packing "." recursively stores the folder as an entry of its own, so the count below is 4: one
  // folder and three files.
  sh("cd " + quote(dir / "tree") + " && zip -qr ../a.zip .");
  auto opened = bindingNamed("OpenContents")(json::array({dir / "a.zip", ""}));
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ((*opened)["format"], "ZIP");
  EXPECT_EQ((*opened)["count"], 4);
  const int64_t id = (*opened)["id"];

  // The arguments are the view, the folder (empty for the root), the sort key, whether to sort
  // downwards, the first row and the number of rows. The folder comes before the file in the
  // result.
  auto root = bindingNamed("ContentsFolder")(json::array({id, "", "name", false, 0, 100}));
  ASSERT_TRUE(root.ok()) << root.error().text();
  EXPECT_EQ((*root)["total"], 2);
  EXPECT_EQ((*root)["rows"][0]["name"], "文档");
  EXPECT_EQ((*root)["rows"][0]["type"], "folder");
  EXPECT_EQ((*root)["rows"][1]["name"], "readme.txt");
  // By size downwards the folder holds 6 and then 5 bytes. Skipping one row and taking one leaves
  // the smaller file, while the total still counts both.
  auto page = bindingNamed("ContentsFolder")(json::array({id, "文档", "size", true, 1, 1}));
  ASSERT_TRUE(page.ok());
  EXPECT_EQ((*page)["total"], 2);
  ASSERT_EQ((*page)["rows"].size(), 1u);
  EXPECT_EQ((*page)["rows"][0]["path"], "文档/附件.bin");

  auto found = bindingNamed("ContentsSearch")(json::array({id, "报告", 50}));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found)["found"], 1);
  EXPECT_EQ((*found)["rows"][0]["folder"], "文档");

  // The chosen entry is the only file extracted, and it keeps its folder because of keepFolder.
  // The tree below lists it with its 6 bytes. Extraction does not stop at the gate, so no second
  // thread is needed.
  auto job = bindingNamed("Execute")(json::array({json{{"deep", false}, {"media", false}, {"file", dir / "a.zip"},
                                                       {"folder", dir / "out"}, {"mode", "extract"}, {"format", "zip"},
                                                       {"password", ""}, {"level", 5}, {"keepFolder", true},
                                                       {"only", json::array({"文档/报告.txt"})}}}));
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_EQ(testing::listTree(job->get<std::string>()), (std::vector<std::string>{"文档/", "文档/报告.txt 6"}));

  auto tested = bindingNamed("TestArchive")(json::array({dir / "a.zip", ""}));
  ASSERT_TRUE(tested.ok()) << tested.error().text();
  EXPECT_EQ(*tested, "压缩包完好");

  ASSERT_TRUE(bindingNamed("CloseContents")(json::array({id})).ok());
  // The id is no longer valid once its view is closed, so browsing with it is an error and not an
  // empty folder.
  EXPECT_FALSE(bindingNamed("ContentsFolder")(json::array({id, "", "name", false, 0, 10})).ok());
}

}  // namespace
}  // namespace tovrix
