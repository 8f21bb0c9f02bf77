// Desktop notifications: the freedesktop Notifications service on the
// session bus, the service GNotification and libnotify reach outside a
// sandbox. The Linux version lives in notify_linux.cc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace tovrix {

// What one notification says.
struct Notice {
  std::string summary;
  std::string body;
  int percent = -1;     // 0..100 for servers that draw a bar; -1 for none
  bool final = false;   // the outcome, kept in the server's history; progress is not
  bool failed = false;  // shown as urgent
};

// One notification on the screen, replaced each time it is shown again, on
// a connection of its own to the session bus (made on the first show). Not
// safe for use from two threads at once.
class Notifier {
 public:
  // `name` is the application's name as shown; `desktopEntry` the desktop
  // file's id without ".desktop", which is also its icon's name.
  Notifier(std::string name, std::string desktopEntry);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows `notice` in place of the one shown before (texts that are not
  // UTF-8 are made so). Fails when there is no
  // session bus or no notification service answers.
  Status show(const Notice& notice);

 private:
  struct Bus;
  std::string name_;
  std::string desktopEntry_;
  std::unique_ptr<Bus> bus_;
  uint32_t id_ = 0;      // the server's id of the notification shown; 0 before the first
  bool markup_ = false;  // the server reads markup in bodies
};

}  // namespace tovrix
