#include "shell/close_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tovrix {
namespace {

void turnUntil(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, FALSE);
}

// A window that is only a name for the hook's argument.
class NoWindow final : public Window {
 public:
  Result<std::vector<std::string>> openFiles(const std::string&) override {
    return std::vector<std::string>();
  }
  Result<std::string> openFolder(const std::string&, const std::string&) override { return std::string(); }
  Result<std::string> ask(const Question&) override { return std::string(); }
  void emit(const std::string&, const nlohmann::json&) override {}
  void quit() override {}
};

// A hook whose answers the test gives one at a time.
struct Hook {
  std::mutex mu;
  std::condition_variable given;
  std::vector<bool> answers;  // given, not yet taken
  std::atomic<int> asked = 0;
  std::atomic<int> returned = 0;
  std::atomic<bool> throws = false;

  CloseGuard::Hook function() {
    return [this](Window&) {
      ++asked;
      if (throws) {
        ++returned;
        throw std::runtime_error("the hook failed");
      }
      std::unique_lock lock(mu);
      given.wait(lock, [&] { return !answers.empty(); });
      bool keepOpen = answers.front();
      answers.erase(answers.begin());
      ++returned;
      return keepOpen;
    };
  }
  void answer(bool keepOpen) {
    std::lock_guard lock(mu);
    answers.push_back(keepOpen);
    given.notify_all();
  }
};

struct Guarded {
  Hook hook;
  CloseGuard::Hook function = hook.function();
  NoWindow window;
  Calls calls;
  int closed = 0;
  CloseGuard guard{function, window, calls, [this] { ++closed; }};

  ~Guarded() {
    calls.close();
    calls.joinAll();
    calls.discardLeft();
  }

  // Turns the loop until the hook has returned `count` times and its
  // last answer has been taken on the main thread.
  void settle(int count) {
    turnUntil([&] { return hook.returned == count; });
    calls.joinAll();  // the hook's thread has posted its answer
    bool marker = false;
    calls.post([&] { marker = true; });
    turnUntil([&] { return marker; });
  }
};

TEST(CloseGuard, WithoutAHookEveryQuitClosesAtOnce) {
  NoWindow window;
  Calls calls;
  CloseGuard::Hook none;
  int closed = 0;
  CloseGuard guard(none, window, calls, [&] { ++closed; });
  guard.request(false);
  EXPECT_EQ(closed, 1);
}

TEST(CloseGuard, TheHookDecides) {
  Guarded g;
  g.guard.request(false);
  g.hook.answer(true);
  g.settle(1);
  EXPECT_EQ(g.closed, 0);
  g.guard.request(false);
  g.hook.answer(false);
  g.settle(2);
  EXPECT_EQ(g.closed, 1);
}

TEST(CloseGuard, OneCheckAtATimeAndTheServicesQuitIsCheckedAgain) {
  struct Case {
    const char* what;
    bool byService;
    int checks;  // how often the hook is asked in all
  };
  for (const Case& c : {Case{"the page's second quit is dropped", false, 1},
                        Case{"the service's quit is checked again", true, 2}}) {
    Guarded g;
    g.guard.request(false);
    turnUntil([&] { return g.hook.asked == 1; });
    g.guard.request(c.byService);  // while the first check runs
    g.hook.answer(true);
    if (c.checks == 2) g.hook.answer(true);
    g.settle(c.checks);
    EXPECT_EQ(g.hook.asked, c.checks) << c.what;
    EXPECT_EQ(g.closed, 0) << c.what;
  }
}

TEST(CloseGuard, AHookThatThrowsKeepsTheWindowOpen) {
  Guarded g;
  g.hook.throws = true;
  g.guard.request(false);
  g.settle(1);
  EXPECT_EQ(g.closed, 0);
  // And the next quit is checked again.
  g.guard.request(false);
  g.settle(2);
  EXPECT_EQ(g.hook.asked, 2);
}

}  // namespace
}  // namespace tovrix
