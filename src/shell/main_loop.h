// Work handed to the GTK main loop from any thread, run in the order posted.
//
// GLib does not promise the order of idle sources of equal priority, and
// events of one call must reach the page before the call's answer, so all
// tasks go through one queue drained by one idle source. Once closed, the
// queue runs nothing more; tasks left in it are discarded on the main
// thread by discardAll(), which calls each one's discard action.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace tovrix {

class MainLoop {
 public:
  struct Task {
    std::function<void()> run;
    std::function<void()> discard;  // releases what `run` would have used
  };

  MainLoop() = default;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;
  ~MainLoop();

  void post(Task task);
  void post(std::function<void()> run) { post(Task{std::move(run), {}}); }
  // Main thread only.
  void close();
  void discardAll();

 private:
  static gboolean dispatch(gpointer self);

  std::mutex mu_;
  std::deque<Task> tasks_;
  guint source_ = 0;
  bool closed_ = false;
};

}  // namespace tovrix
