// The window with test bindings and the test page, for the window tests.
//
// Its methods stand in for a service: echoes, a value, an error, a call
// that waits until released, progress events, a quit, and a job that runs
// until cancelled, whose before-close hook asks as the real service does.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "embedded/test_page.h"
#include "shell/shell.h"

namespace {

using nlohmann::json;
using tovrix::Binding;
using tovrix::Error;
using tovrix::Question;
using tovrix::Result;
using tovrix::Window;

// A wait that cannot hang a test run for ever.
constexpr auto kLongest = std::chrono::seconds(120);

// Bound calls, the start hook and the close hook share one lock and one condition variable. hold()
// and job() block their caller, so Release and Cancel have to arrive on another thread while those
// wait.
class Host {
 public:
  std::vector<Binding> bindings() {
    return {
        {"Echo", [](const json& args) -> Result<json> { return args; }},
        {"Value",
         [](const json&) -> Result<json> {
           // The text mixes Chinese, quotes and a closing script tag, so it arrives intact only if
           // the result is escaped on its way to the page.
           return json{{"number", 42}, {"text", "压缩包 \"引号\" </script>"}, {"list", {1, true, nullptr}}};
         }},
        {"Fail", [](const json&) -> Result<json> { return Error::user("无法读取文件大小"); }},
        {"Nothing", [](const json&) -> Result<json> { return json(); }},
        {"Hold", [this](const json&) -> Result<json> { return hold(); }},
        {"Release", [this](const json&) -> Result<json> { return release(); }},
        {"Holding",
         [this](const json&) -> Result<json> {
           // hold() raises the count under this lock and gives the lock up only by waiting, so a
           // page that reads 1 knows the call is already blocked.
           std::lock_guard lock(mu_);
           return json(holding_);
         }},
        {"Progress", [this](const json& args) -> Result<json> { return progress(args); }},
        {"Threads", [this](const json&) -> Result<json> { return threads(); }},
        {"Job", [this](const json&) -> Result<json> { return job(); }},
        {"JobRunning",
         [this](const json&) -> Result<json> {
           std::lock_guard lock(mu_);
           return json(jobRunning_);
         }},
        {"Cancel", [this](const json&) -> Result<json> { return cancel(); }},
        {"Quit",
         [this](const json&) -> Result<json> {
           window().quit();
           return json();
         }},
        {"PickFiles",
         [this](const json&) -> Result<json> {
           auto files = window().openFiles("选择文件");
           if (!files) return files.error();
           return json(*files);
         }},
        {"PickFolder",
         [this](const json&) -> Result<json> {
           auto folder = window().openFolder("选择文件夹", "");
           if (!folder) return folder.error();
           return json(*folder);
         }},
    };
  }

  void started(Window& window) {
    std::lock_guard lock(mu_);
    window_ = &window;
    startedOffMain_ = std::this_thread::get_id() != mainThread_;
    changed_.notify_all();
  }

  // Mimics the service: no job, close at once; a job, ask first.
  bool beforeClose(Window& window) {
    {
      // Released before the question is asked, so that a job can finish or be cancelled while the
      // dialog is open.
      std::lock_guard lock(mu_);
      if (!jobRunning_) return false;
    }
    auto answer =
        window.ask(Question{"Tovrix", "停止当前任务并退出？", {"继续处理", "退出"}, "继续处理", "继续处理"});
    if (!answer || (*answer != "退出" && *answer != "Yes")) return true;
    std::lock_guard lock(mu_);
    // Set before the second look at jobRunning_, as the job may have ended during the question. If
    // it has, the window closes now; if not, the close is refused here and job() quits the window
    // once it wakes.
    exiting_ = true;
    if (!jobRunning_) return false;
    jobCancelled_ = true;
    changed_.notify_all();
    return true;
  }

 private:
  // Blocks until started() has stored the window. It takes mu_, which is not recursive, so a
  // caller must not hold it.
  Window& window() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return window_ != nullptr; });
    return *window_;
  }

  Result<json> hold() {
    std::unique_lock lock(mu_);
    ++holding_;
    changed_.notify_all();
    // Releases are counted, so one that comes early is kept: Release then Hold returns at once.
    // With two calls held, one Release frees one of them and the count falls back to 0 for the
    // other.
    bool released = changed_.wait_for(lock, kLongest, [this] { return releases_ > 0; });
    --holding_;
    if (!released) return Error::system("never released");
    --releases_;
    return json("released");
  }

  Result<json> release() {
    std::lock_guard lock(mu_);
    ++releases_;
    changed_.notify_all();
    return json();
  }

  Result<json> progress(const json& args) {
    // Without arguments p runs 0, 1, 2 with speeds 0, 1024, 2048. A count of 0 sends just the
    // "other" event.
    int count = args.empty() ? 3 : args[0].get<int>();
    for (int p = 0; p < count; ++p) window().emit("progress", json::array({{{"p", p}, {"speed", p * 1024}}}));
    window().emit("other", json::array({"a", 2}));
    return json(count);
  }

  Result<json> threads() {
    std::lock_guard lock(mu_);
    // Reads window_ directly, since window() would block instead of reporting false before the
    // start.
    return json{{"started", window_ != nullptr},
                {"startedOffMain", startedOffMain_},
                {"callOffMain", std::this_thread::get_id() != mainThread_}};
  }

  Result<json> job() {
    std::unique_lock lock(mu_);
    if (jobRunning_ || exiting_) return Error::user("当前无法开始新任务");
    jobRunning_ = true;
    // Clears a Cancel that came while no job ran, which would otherwise end this one immediately.
    jobCancelled_ = false;
    changed_.notify_all();
    // The result is ignored: running out of time ends the job with the same error as a cancel.
    changed_.wait_for(lock, kLongest, [this] { return jobCancelled_; });
    jobRunning_ = false;
    bool exiting = exiting_;
    // window() locks mu_ again, so quitting with the lock held would deadlock.
    lock.unlock();
    if (exiting) window().quit();
    return Error::user("已取消");
  }

  Result<json> cancel() {
    std::lock_guard lock(mu_);
    jobCancelled_ = true;
    changed_.notify_all();
    return json();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  // Taken when the Host is built, so it has to be built on the main thread, as main() does.
  const std::thread::id mainThread_ = std::this_thread::get_id();
  Window* window_ = nullptr;
  bool startedOffMain_ = false;
  int holding_ = 0, releases_ = 0;
  bool jobRunning_ = false, jobCancelled_ = false, exiting_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tovrix::WindowOptions options;
  if (auto status = tovrix::takeWindowArguments(args, options); !status) {
    std::fprintf(stderr, "tovrix_shell_host: %s\n", status.text().c_str());
    return 2;
  }
  // The bindings and hooks refer to this object, so it must outlive runWindow().
  Host host;
  options.page = tovrix::embedded::test_page();
  options.icon = "icon.png";
  options.bindings = host.bindings();
  options.onStart = [&host](Window& window) { host.started(window); };
  options.beforeClose = [&host](Window& window) { return host.beforeClose(window); };
  return tovrix::runWindow(options);
}
